/* SPDX-License-Identifier: MIT */
/*
 * Loading the FPGA through its configuration device (/dev/fpga0).
 *
 * Opening the device starts a configuration cycle, the bytes written are the
 * bitstream, and closing it finishes the cycle. Both calls print nothing and
 * return 0 on success, 1 on failure. A null pointer selects the default path;
 * an empty string is taken as it is.
 *
 * The device path must name an existing character device: nothing is ever
 * created. On failure errno tells why: EBUSY while another configuration
 * runs, ENODEV for a path that is not a character device, EINVAL for a
 * firmware path that is not a regular file, EIO when the FPGA did not take
 * the bitstream, or the error of the open, read or write that failed.
 *
 * Two things besides the configuration itself:
 *
 * - Slot switches and configurations exclude each other. Both calls hold a
 *   shared flock on the bus device /dev/smcbus0 while they work, against the
 *   exclusive one crateswitch holds for its run (a transfer that spans a
 *   reload corrupts a slot's power register). When crateswitch holds it, the
 *   call waits and prints one line on standard error, the only output of this
 *   library: "waiting for crateswitch to finish with the spi bridge before
 *   configuring the fpga". A successful fpga_unconfigureFirmware keeps the
 *   lock until the next fpga_loadFirmware of the process has ended (or the
 *   process ends), so an unconfigure and the load after it are one reload.
 *   Without a bus device there is nothing to lock.
 *
 * - What was loaded is recorded in the file "firmware" of the directory named
 *   by the environment variable DAQBOARD_STATE_DIR (default /run/daqboard,
 *   made when missing), replaced whole on every cycle that reached the device:
 *   "firmware=PATH", "size=BYTES", "sha256=HEX", "time=UNIX SECONDS" and
 *   "configured=0|1", one a line. An unconfigure records an empty firmware
 *   path. The record is advisory: when it cannot be written the call's result
 *   and errno are unchanged.
 */
#ifndef LIBCFGLOAD_FPGA_H
#define LIBCFGLOAD_FPGA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Leaves the FPGA unconfigured. The device stays open through a settling wait
 * of 1 s, so no other configuration can start meanwhile. 1 when the device
 * cannot be opened or refuses the pattern. */
int fpga_unconfigureFirmware(const char *_device);

/* Streams the bitstream file _firmware (default "/etc/firmware/default.rbf") into
 * the device _device (default "/dev/fpga0"). The device is not touched when the
 * file cannot be opened or is not a regular file. 1 as well when the device refuses
 * a write or the file cannot be read to its end (the copy stops there), and when
 * the FPGA did not take the bitstream (CONF_DONE stayed low; errno EIO). */
int fpga_loadFirmware(const char *_firmware, const char *_device);

#ifdef __cplusplus
}
#endif

#endif /* LIBCFGLOAD_FPGA_H */
