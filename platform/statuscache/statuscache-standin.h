/* Publishing side of the status cache stand-in, for simulators, tests and
 * tools. Not part of the real status cache.
 *
 * Groups live in files under the directory named by STATUSCACHE_STANDIN_DIR
 * (default /tmp/statuscache-standin-<uid>), shared by every process that
 * loads the stand-in. An update of a group is atomic: a reader sees the group
 * as it was before or after it, never half of it. */
#ifndef STATUSCACHE_STANDIN_H
#define STATUSCACHE_STANDIN_H

#include "statuscache.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forget every group, forced result and recorded call. */
STATUSCACHE_API void sc_standin_reset(void);

/* Set n_keys keys of group (creating the group), keeping its other keys. */
STATUSCACHE_API gboolean sc_standin_publish(const gchar *group, const gchar *const *keys,
                                            const gint32 *values, gsize n_keys);

/* Remove a whole group: sc_get_group then reports that it does not exist. */
STATUSCACHE_API gboolean sc_standin_remove_group(const gchar *group);

/* Read one key without recording a call. FALSE when the group or key is
 * missing. */
STATUSCACHE_API gboolean sc_standin_lookup(const gchar *group, const gchar *key, gint32 *value);

/* Make sc_get_group of this group return result from now on: a result of 0
 * or more still stores the keys it finds, a negative result stores nothing.
 * sc_standin_unforce_result goes back to the true count. */
STATUSCACHE_API gboolean sc_standin_force_result(const gchar *group, gint result);
STATUSCACHE_API gboolean sc_standin_unforce_result(const gchar *group);

/* The sc_get_group calls since the last reset, oldest first, one string
 * each: the group, the flag, then every request's key, type and reserved
 * word, e.g. "PTZ_LIMIT_IS1 flag=0 MIN_FOCUS:type=4:reserved=0
 * MAX_FOCUS:type=4:reserved=0". Free with g_strfreev. */
STATUSCACHE_API gchar **sc_standin_calls(void);

#ifdef __cplusplus
}
#endif

#endif /* STATUSCACHE_STANDIN_H */
