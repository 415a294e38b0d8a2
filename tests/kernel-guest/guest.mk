# SPDX-License-Identifier: MIT
# The programs of the qemu guest, linked statically (the guest has no libraries):
#   make -f tests/kernel-guest/guest.mk -j2 SRC=<source tree> OUT=<build dir>
# For an ARM guest add CROSS_COMPILE=arm-linux-gnueabi- LIBROOT=<folder>: the cross compiler
# brings the C and C++ libraries, LIBROOT the armel Boost and GoogleTest packages unpacked.
# Incremental, with header dependencies; objects are rebuilt when SOURCE_DATE_EPOCH changes,
# since the build stamps the tests compare are taken from it.
SRC ?= $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/../..)
OUT ?= $(SRC)/build-qemu
OBJ := $(OUT)/guest-obj
BIN := $(OUT)/guest-bin
CROSS_COMPILE ?=
LIBROOT ?=

CC := $(CROSS_COMPILE)gcc
CXX := $(CROSS_COMPILE)g++
TRIPLET := $(shell $(CC) -dumpmachine)
LIBDIR := $(LIBROOT)/usr/lib/$(TRIPLET)
ifneq ($(LIBROOT),)
CPPFLAGS += -isystem $(LIBROOT)/usr/include -isystem $(LIBROOT)/usr/include/$(TRIPLET)
endif
CFLAGS := -O1 -Wall -Wextra -Werror -MMD -MP
CXXFLAGS := -std=c++20 -O1 -Wall -Wextra -Werror -MMD -MP
LDFLAGS := -static

REGPOKE_OBJS := $(OBJ)/regpoke/main.o $(OBJ)/common/cmdline/numericoptions.o $(OBJ)/driver/libmembridge/hal/smc.o
BITLOAD_OBJS := $(OBJ)/bitload/main.o $(OBJ)/driver/libcfgload/hal/fpga.o $(OBJ)/driver/libcfgload/hal/loaded_state.o
# The bus node's contract: the table of cases the kernel stand-in runs (tests/membridge), here
# on the real kernel's node (bus_target.cpp).
GUEST_TEST_OBJS := $(patsubst $(SRC)/%.cpp,$(OBJ)/%.o,$(wildcard $(SRC)/tests/kernel-guest/*.cpp)) \
	$(OBJ)/tests/membridge/bus_contract.o \
	$(OBJ)/tests/support/run_process.o $(OBJ)/tests/support/background_process.o

all: $(BIN)/regpoke $(BIN)/bitload $(BIN)/kernel_guest_test

$(OBJ)/driver/libmembridge/hal/smc.o: CPPFLAGS += -I$(SRC)/driver/membridge
$(OBJ)/regpoke/main.o: CPPFLAGS += -I$(SRC)/driver/libmembridge/hal -I$(SRC)/common/cmdline
$(BITLOAD_OBJS): CPPFLAGS += -I$(SRC)/driver/libcfgload/hal
$(OBJ)/tests/%.o: CPPFLAGS += -I$(SRC)/driver/membridge -I$(SRC)/tests/support -I$(SRC)/tests/membridge \
	-DTESTSUPPORT_BIN_DIR='"/bin"' -DTESTSUPPORT_LIB_DIR='"/lib"' -DTESTSUPPORT_SOURCE_DIR='"/"'

$(BIN)/regpoke: $(REGPOKE_OBJS)
	@mkdir -p $(@D)
	$(CXX) $(LDFLAGS) $^ $(LIBDIR)/libboost_program_options.a -o $@

$(BIN)/bitload: $(BITLOAD_OBJS)
	@mkdir -p $(@D)
	$(CXX) $(LDFLAGS) -pthread $^ $(LIBDIR)/libboost_program_options.a $(LIBDIR)/libboost_filesystem.a \
		$(LIBDIR)/libboost_system.a $(LIBDIR)/libcrypto.a -ldl -latomic -o $@

$(BIN)/kernel_guest_test: $(GUEST_TEST_OBJS)
	@mkdir -p $(@D)
	$(CXX) $(LDFLAGS) -pthread $^ -L$(LIBDIR) -lgtest -lgtest_main -o $@

# The stamp changes only when the epoch does, so an unchanged epoch rebuilds nothing.
$(OBJ)/epoch: FORCE
	@mkdir -p $(@D)
	@echo '$(SOURCE_DATE_EPOCH)' | cmp -s - $@ || echo '$(SOURCE_DATE_EPOCH)' >$@

$(OBJ)/%.o: $(SRC)/%.c $(OBJ)/epoch
	@mkdir -p $(@D)
	$(CC) $(CPPFLAGS) $(CFLAGS) -c $< -o $@

$(OBJ)/%.o: $(SRC)/%.cpp $(OBJ)/epoch
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) -c $< -o $@

FORCE:
.PHONY: all FORCE

-include $(shell find $(OBJ) -name '*.d' 2>/dev/null)
