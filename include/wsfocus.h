/* libwsfocus: focus operations of the imaging web service.
 *
 * One uniform set of focus operations over the three kinds of lens a camera
 * can have. Normally a caller uses the ws_imaging_* family, which picks the
 * backend that serves a camera on every call; the three backend families may
 * also be called directly with the same arguments.
 *
 * Every operation returns a gboolean: FALSE (0) on failure, TRUE (non-zero)
 * on success. Test results for non-zero: some TRUE values are capability bits
 * (0x4000 from focus_auto_supported and ws_imaging_focus_auto on a PTZ
 * camera; 0x800, 0x1000, 0x2000 in the supported flags of a PTZ camera's move
 * options). Out-parameters are written only when the operation returns TRUE,
 * except that a PTZ status writes the position before it judges the moving
 * state, and that move options leave the ranges of unsupported kinds as the
 * caller's storage held them.
 *
 * Every out-parameter (options, position, status, enabled) must point to
 * storage the operation may write: a NULL one is refused before anything is
 * read, sent or locked, with a GLib critical naming the function and the
 * pointer, and FALSE.
 *
 * Cameras count from 1. All operations are synchronous and may be called from
 * any thread. */
#ifndef WSFOCUS_H
#define WSFOCUS_H

#include <glib.h>

#if defined(__GNUC__)
#define WSFOCUS_API __attribute__((visibility("default")))
#else
#define WSFOCUS_API
#endif

/* The two codes have a fixed 32-bit representation: a caller may pass any
 * 32-bit value as a move kind, and the library must be able to hold it. */
#ifdef __cplusplus
#define WSFOCUS_ENUM_TYPE(type) : type
#else
#define WSFOCUS_ENUM_TYPE(type)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum WSFOCUS_ENUM_TYPE(guint32) {
  WS_IMAGING_FOCUS_MOVE_ABSOLUTE = 0,   /* value: the target position */
  WS_IMAGING_FOCUS_MOVE_RELATIVE = 1,   /* value: the signed distance */
  WS_IMAGING_FOCUS_MOVE_CONTINUOUS = 2, /* value: the signed speed */
  /* Not a kind: makes the enum 32-bit in C too, also under -fshort-enums. */
  WS_IMAGING_FOCUS_MOVE_FORCE_32BIT = 0x7FFFFFFF,
} WsImagingFocusMoveType; /* passed as a 32-bit unsigned code */

typedef enum WSFOCUS_ENUM_TYPE(gint32) {
  WS_IMAGING_FOCUS_STATUS_IDLE = 0,
  WS_IMAGING_FOCUS_STATUS_MOVING = 1,
  WS_IMAGING_FOCUS_STATUS_UNKNOWN = 2,
  /* Not a status: makes the enum 32-bit in C too, also under -fshort-enums. */
  WS_IMAGING_FOCUS_STATUS_FORCE_32BIT = 0x7FFFFFFF,
} WsImagingFocusMoveStatus; /* written as a 32-bit signed code */

/* Which move kinds a camera supports, and over which ranges. A range is
 * defined only while the supported flag of its kind is non-zero. */
typedef struct {
  guint32 absolute_supported;
  gfloat absolute_min;
  gfloat absolute_max;
  guint32 relative_supported;
  gfloat relative_min;
  gfloat relative_max;
  guint32 continuous_supported;
  gfloat continuous_min;
  gfloat continuous_max;
} WsImagingFocusMoveOptions; /* 36 bytes, no padding */

/* Façade: selects the backend that serves the camera on every call. */
WSFOCUS_API gboolean ws_imaging_get_focus_move_options(WsImagingFocusMoveOptions *options,
                                                       gint camera);
WSFOCUS_API gboolean ws_imaging_focus_move(gint camera, gpointer opaque,
                                           WsImagingFocusMoveType kind, gfloat value);
WSFOCUS_API gboolean ws_imaging_focus_stop(gint camera);
WSFOCUS_API gboolean ws_imaging_get_focus_status(gint camera, gdouble *position,
                                                 WsImagingFocusMoveStatus *status);
WSFOCUS_API gboolean ws_imaging_focus_search(gint camera);
WSFOCUS_API gboolean ws_imaging_focus_motorized_supported(void);
WSFOCUS_API gboolean ws_imaging_motorized_focus_auto(gint camera);
WSFOCUS_API gboolean ws_imaging_focus_auto(gint camera);
WSFOCUS_API gboolean ws_imaging_focus_get_auto(gint camera, guint32 *enabled);
WSFOCUS_API gboolean ws_imaging_focus_set_auto(gint camera, guint32 enabled);

/* Motorized lens behind the Optics service: one lens for the whole device. */
WSFOCUS_API gboolean motorized_focus_move_options(WsImagingFocusMoveOptions *options, gint camera);
WSFOCUS_API gboolean motorized_focus_move(gint camera, gpointer opaque, WsImagingFocusMoveType kind,
                                          gfloat value);
WSFOCUS_API gboolean motorized_focus_stop(gint camera);
WSFOCUS_API gboolean motorized_focus_status(gint camera, gdouble *position,
                                            WsImagingFocusMoveStatus *status);
WSFOCUS_API gboolean motorized_focus_search(gint camera);
WSFOCUS_API gboolean motorized_focus_auto_supported(gint camera);
WSFOCUS_API gboolean motorized_focus_get(gint camera, guint32 *enabled);
WSFOCUS_API gboolean motorized_focus_set(gint camera, guint32 enabled);

/* Lens driven through the optics library, one channel per camera. */
WSFOCUS_API gboolean opticsd_supported(gint camera);
WSFOCUS_API gboolean opticsd_move_options(WsImagingFocusMoveOptions *options, gint camera);
WSFOCUS_API gboolean opticsd_move(gint camera, gpointer opaque, WsImagingFocusMoveType kind,
                                  gfloat value);
WSFOCUS_API gboolean opticsd_stop(gint camera);
WSFOCUS_API gboolean opticsd_status(gint camera, gdouble *position,
                                    WsImagingFocusMoveStatus *status);
WSFOCUS_API gboolean opticsd_focus_search(gint camera);
WSFOCUS_API gboolean opticsd_auto_supported(gint camera);
WSFOCUS_API gboolean opticsd_auto_get(gint camera, guint32 *enabled);
WSFOCUS_API gboolean opticsd_auto_set(gint camera, guint32 enabled);

/* PTZ camera: commands to the PTZ Coordinator, readings from the status
 * cache. No focus search. */
WSFOCUS_API gboolean focus_move_options(WsImagingFocusMoveOptions *options, gint camera);
WSFOCUS_API gboolean focus_move(gint camera, gpointer opaque, WsImagingFocusMoveType kind,
                                gfloat value);
WSFOCUS_API gboolean focus_stop(gint camera);
WSFOCUS_API gboolean focus_status(gint camera, gdouble *position, WsImagingFocusMoveStatus *status);
WSFOCUS_API gboolean focus_auto_supported(gint camera);
WSFOCUS_API gboolean focus_auto_get(gint camera, guint32 *enabled);
WSFOCUS_API gboolean focus_auto_set(gint camera, guint32 enabled);

#ifdef __cplusplus
}
#endif

#endif /* WSFOCUS_H */
