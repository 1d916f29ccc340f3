/* Control of the optics library stand-in, for tests, simulators and tools.
 * Not part of the real optics library.
 *
 * The stand-in simulates one focus lens per channel (channels 0 to 15; any
 * other channel is refused with an error). Its state lives in files under the
 * directory named by OPTICS_STANDIN_DIR (default /tmp/optics-standin-<uid>),
 * so that every process that loads the stand-in sees the same lenses. */
#ifndef OPTICS_STANDIN_H
#define OPTICS_STANDIN_H

#include "optics.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forget every channel's state, injected failure and recorded call. */
OPTICS_API void optics_standin_reset(void);

/* A channel's capability record, as optics_get_capabilities reports it.
 * A new channel has all six words 0: no focus control. */
OPTICS_API gboolean optics_standin_set_capabilities(gint channel, const OpticsCapabilities *caps);

/* Put the lens at position, idle (ends any move or search). */
OPTICS_API gboolean optics_standin_set_position(gint channel, gdouble position);

/* Make optics_get_focus_moving report value whatever the lens does
 * (force TRUE), or go back to the simulated moving state (force FALSE). */
OPTICS_API gboolean optics_standin_force_moving(gint channel, gboolean force, gint32 value);

/* Lens speed in position units per second; 0 makes every move and search
 * arrive at once. A new channel moves at 0.5 units per second. */
OPTICS_API gboolean optics_standin_set_speed(gint channel, gdouble units_per_second);

/* Where a focus search settles. A new channel settles at 0.5. */
OPTICS_API gboolean optics_standin_set_best_focus(gint channel, gdouble position);

/* Make one of the six library functions (named as in optics.h, e.g.
 * "optics_get_focus") fail on this channel with message; a NULL message
 * makes it succeed again. */
OPTICS_API gboolean optics_standin_fail(gint channel, const gchar *function, const gchar *message);

/* The calls made to the six library functions since the last reset, oldest
 * first, one string each: the function's name, the channel and, for
 * optics_set_focus, the position as g_ascii_dtostr writes it (exact), e.g.
 * "optics_set_focus 0 0.25" or "optics_stop_focus -1". Free with g_strfreev. */
OPTICS_API gchar **optics_standin_calls(void);

#ifdef __cplusplus
}
#endif

#endif /* OPTICS_STANDIN_H */
