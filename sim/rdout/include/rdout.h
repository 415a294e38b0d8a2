/* SPDX-License-Identifier: MIT */
/* rdout: access to the board's acquisition read-out driver ("/dev/rdout0").
 *
 * After rdout_open, the caller waits for the read-out interrupt with rdout_waitForIrq and
 * then drains the blocks that are ready with rdout_getData until it returns 0. A block
 * stays readable after the call that handed it out; the library reuses its memory only
 * much later (see docs/rdout.md for how much later, and for the settings of the
 * simulated board behind this header).
 */
#ifndef RDOUT_H
#define RDOUT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RDOUT_ERROR_NONE = 0,
    RDOUT_ERROR_PARAM = 1,
    RDOUT_ERROR_OPENING_DEVICE = 2,
    RDOUT_ERROR_DRIVER = 3,
    RDOUT_ERROR_TIMEOUT = 4,
    RDOUT_ERROR_RING_BUFFER_OVERRUN = 5,
    RDOUT_ERROR_NO_NEW_DATA = 6,
    RDOUT_ERROR_DEVICE_NOT_OPEN = 7,
    RDOUT_ERROR_MMAP_FAILED = 8,
    RDOUT_ERROR_MAGIC_INVALID = 9,
    RDOUT_ERROR_BINARY_INCOMPATIBLE = 10,
    RDOUT_ERROR_UNKNOWN = 998,
    RDOUT_ERROR_NOT_IMPLEMENTED = 999
} rdout_error_t;

/* Opens read-out device number _device (0 is "/dev/rdout0"). */
rdout_error_t rdout_open(int _device);

/* Throws away every block the board has ready and empties its FIFO. */
rdout_error_t rdout_clearBuffers(void);

/* Waits up to _timeout milliseconds for the next read-out interrupt. RDOUT_ERROR_NONE:
 * blocks may be ready; RDOUT_ERROR_TIMEOUT: none came in time. */
rdout_error_t rdout_waitForIrq(int _timeout);

/* Hands out the next ready block: stores its address into *_data and returns its size
 * in bytes, or returns 0 when no further block is ready. *_data must be null on the first
 * call after an interrupt and hold the previous block on the calls after that. */
unsigned int rdout_getData(void **_data);

#ifdef __cplusplus
}
#endif

#endif /* RDOUT_H */
