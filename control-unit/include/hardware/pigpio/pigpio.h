/* The daemon client's header includes "pigpio.h", which the distribution does not ship.
   This stand-in declares only what that header's declarations and our code refer to.
   Compiled as C++ only. */
#ifndef VANTARO_CONTROL_UNIT_PIGPIO_H
#define VANTARO_CONTROL_UNIT_PIGPIO_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

/* Named only in declarations of functions we never call, so left incomplete. */
typedef void*(gpioThreadFunc_t)(void*);
typedef struct vantaro_gpio_pulse gpioPulse_t;
typedef struct vantaro_bsc_xfer bsc_xfer_t;

}

/* GPIO modes. */
#define PI_INPUT 0
#define PI_OUTPUT 1
#define PI_ALT0 4
#define PI_ALT5 2

/* Result codes that the service tells apart. */
#define PI_BAD_HANDLE -25
#define PI_BAD_SPI_COUNT -84
#define PI_SPI_XFER_FAILED -89

#endif
