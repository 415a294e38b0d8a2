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
