/* SPDX-License-Identifier: MIT */
#ifndef _SIMK_LINUX_EXPORT_H
#define _SIMK_LINUX_EXPORT_H

#include <simk/kapi.h>

/* The module's name and record: every module source is compiled with
 * -DKBUILD_MODNAME='"name"' -DSIMK_MODULE_ID=name, and its record is
 * struct module simk_module_<name>, the handle the host loads it by. */
#define SIMK_CONCAT_(a, b) a##b
#define SIMK_CONCAT(a, b) SIMK_CONCAT_(a, b)
#define SIMK_THIS_MODULE_RECORD SIMK_CONCAT(simk_module_, SIMK_MODULE_ID)

extern struct module SIMK_THIS_MODULE_RECORD;
#define THIS_MODULE (&SIMK_THIS_MODULE_RECORD)

/* The symbol table is filled before main runs; the host offers a symbol only while its
 * module is loaded, as the kernel does. The trailing declaration takes the semicolon. */
#define SIMK_EXPORT(sym, gpl_only) \
	static void __attribute__((constructor)) SIMK_CONCAT(simk_export_, sym)(void) \
	{ \
		simk_export_symbol(#sym, (const void *)&sym, gpl_only, THIS_MODULE); \
	} \
	extern struct module SIMK_THIS_MODULE_RECORD

#define EXPORT_SYMBOL(sym) SIMK_EXPORT(sym, 0)
#define EXPORT_SYMBOL_GPL(sym) SIMK_EXPORT(sym, 1)

#endif
