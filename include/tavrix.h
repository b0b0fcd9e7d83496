// SPDX-License-Identifier: MIT
/*
 * libtavrix: turn an Android or embedded Linux device into a USB webcam through the
 * kernel's USB gadget UVC function.
 *
 * One public header for C11 (with POSIX.1-2008, _POSIX_C_SOURCE 200809L) and C++. Every record is
 * laid out as the library uses it; an application normally touches only the handle, the buffer
 * records, the callback tables and the exported functions. All functions return 0 or a negative
 * errno unless their comment says otherwise.
 */
#ifndef TAVRIX_H
#define TAVRIX_H

#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVRIX_API __attribute__((visibility("default")))
#else
#define TAVRIX_API
#endif

/* ---------------------------------------------------------------------------------------
 * Shared types
 * ------------------------------------------------------------------------------------- */

/* Intrusive circular doubly linked list; an empty head points to itself both ways. */
struct list_entry {
	struct list_entry *prev;
	struct list_entry *next;
};

struct uvc_source;
struct video_source;
struct video_buffer;
struct video_buffer_mem;
struct events;
struct uvc_device;
struct uvc_stream;
struct uvc_function;
struct v4l2_dev;
struct dma_buf;
struct video_drm;
struct uvc_control_request;

/* A control callback of the application (uvc_control_func_register). `block` is the
 * entity's value block: uvc_ct_controls, uvc_pu_controls or 60 bytes. */
typedef void (*uvc_control_callback)(struct uvc_source *src, struct uvc_control_request *req,
				     void *block);

struct uvc_control_funcs {
	uvc_control_callback ct;
	uvc_control_callback pu;
	uvc_control_callback xu;
};

/* `source_args` bits of uvc_source_create(). */
#define TAVRIX_ARG_V4L2_SOURCE 0x2u	   /* primary source is a V4L2 capture node */
#define TAVRIX_ARG_MMAP 0x4u		   /* source and sink exchange MMAP buffers */
#define TAVRIX_ARG_SOURCE_YUYV 0x8u	   /* a raw source delivers YUYV (else NV12) */
#define TAVRIX_ARG_ENCODER 0x10u	   /* MJPEG/H.264 through the encoder table */
#define TAVRIX_ARG_PRE_SOURCE 0x20u	   /* with 0x2: application pre-source */
#define TAVRIX_ARG_FORCE_TORV 0x40u	   /* with 0x2: 2D conversion always runs */
#define TAVRIX_ARG_SOURCE_SIZE 0x80u	   /* uvc_set_source_size sets the primary's size */
#define TAVRIX_ARG_CROP 0x400u		   /* centre crop from the crop reference size */
#define TAVRIX_ARG_SET_BULK_MODE 0x10000u  /* write the function's bulk-mode attribute */
#define TAVRIX_ARG_BULK 0x20000u	   /* value written: 1 bulk, 0 isochronous */
#define TAVRIX_ARG_BULK_KEEPALIVE 0x40000u /* bulk timeout pauses instead of resetting */

/* Debug trace bits of uvc_set_source_log_level(). */
#define TAVRIX_LOG_SETUP 0x1u
#define TAVRIX_LOG_TIMING 0x2u
#define TAVRIX_LOG_BUFFERS 0x4u

/* One frame buffer as every layer sees it. */
struct video_buffer {
	struct video_buffer_mem *backing;
	struct v4l2_pix_format *format;
	uint32_t index;
	uint32_t size;
	uint32_t bytesused;
	struct timeval timestamp;
	bool error;
	void *mem;
	int dmabuf;
	bool dequeued;
	struct list_entry link;
};

struct video_buffer_set {
	struct video_buffer *buffers;
	uint32_t count;
};

/* Memory from the DMA heap or a DRM dumb buffer; exactly one of dma and drm is set. */
struct video_buffer_mem {
	struct dma_buf *dma;
	struct video_drm *drm;
	int fd;
	void *mem;
	uint64_t size;
};

/* ---------------------------------------------------------------------------------------
 * Event loop and timers
 *
 * A loop is made by events_init() and freed by events_cleanup() only: the library keeps a
 * wake descriptor of its own beside the record, so that events_stop() from another thread
 * ends a select() in progress at once.
 * ------------------------------------------------------------------------------------- */

#define EVENTS_READ 1
#define EVENTS_WRITE 2
#define EVENTS_EXCEPT 4

typedef void (*events_handler)(void *priv);
typedef int (*events_timeout_handler)(void *priv);

struct event_fd {
	struct list_entry list;
	int fd;
	int type;
	events_handler handler;
	events_timeout_handler timeout_handler;
	void *priv;
};

struct events {
	struct list_entry list;
	bool done; /* accessed atomically */
	int maxfd;
	fd_set rfds;
	fd_set wfds;
	fd_set efds;
	int stop_type;
};

TAVRIX_API struct events *events_init(void);
TAVRIX_API void events_watch_fd(struct events *events, int fd, int type, events_handler handler,
				events_timeout_handler timeout_handler, void *priv);
TAVRIX_API void events_unwatch_fd(struct events *events, int fd, int type);
TAVRIX_API int events_loop(struct events *events);
TAVRIX_API void events_stop(struct events *events, int stop_type);
TAVRIX_API int events_stop_type(struct events *events);
TAVRIX_API void events_cleanup(struct events *events);

typedef void (*uvc_timer_callback)(void *arg, struct list_entry *queue);

struct uvc_timer {
	uint32_t index;
	struct sigevent sev;
	timer_t id;
	struct itimerspec spec;
	struct list_entry link;
	void *arg;
	struct list_entry *queue;
	uvc_timer_callback callback;
};

TAVRIX_API int uvc_init_timer(struct uvc_timer *timer, uint32_t index, uvc_timer_callback callback,
			      void *arg, struct list_entry *queue);
TAVRIX_API int uvc_start_timer(struct uvc_timer *timer, unsigned long first_us,
			       unsigned long period_us);
TAVRIX_API int uvc_stop_timer(struct uvc_timer *timer);
TAVRIX_API int uvc_deinit_timer(struct uvc_timer *timer);
TAVRIX_API void uvc_push_timer(struct uvc_timer *timer);
TAVRIX_API void uvc_pop_timer(struct uvc_timer *timer);
/* Stores the front timer and returns its index; on an empty queue stores null and
 * returns UINT32_MAX. */
TAVRIX_API uint32_t uvc_head_timer(struct list_entry *queue, struct uvc_timer **timer);
TAVRIX_API void uvc_clear_timer(struct list_entry *queue);

/* ---------------------------------------------------------------------------------------
 * Video sources
 * ------------------------------------------------------------------------------------- */

typedef void (*video_source_buffer_handler)(void *arg, struct video_source *source,
					    struct video_buffer *buffer);

struct video_source_ops {
	int (*open)(struct video_source *s);
	void (*release)(struct video_source *s);
	void (*init)(struct video_source *s, struct events *events);
	void (*set_buffer_handler)(struct video_source *s, video_source_buffer_handler handler,
				   void *arg);
	void (*destroy)(struct video_source *s);
	int (*set_format)(struct video_source *s, struct v4l2_pix_format *fmt);
	struct v4l2_pix_format *(*get_format)(struct video_source *s);
	int (*set_frame_rate)(struct video_source *s, uint32_t fps);
	uint32_t (*get_frame_rate)(struct video_source *s);
	int (*alloc_buffers)(struct video_source *s, uint32_t memory, uint32_t count);
	int (*export_buffers)(struct video_source *s, struct video_buffer_set **set);
	int (*import_buffers)(struct video_source *s, struct video_buffer_set *set);
	int (*free_buffers)(struct video_source *s);
	int (*stream_on)(struct video_source *s, bool keep);
	int (*stream_off)(struct video_source *s, bool keep);
	void (*set_log_level)(struct video_source *s, uint32_t level);
	void (*use_dma_buffer)(struct video_source *s);
	bool (*get_dma_buffer)(struct video_source *s);
	int (*queue_buffer)(struct video_source *s, struct video_buffer *buffer);
	int (*get_buffer)(struct video_source *s, uint32_t index, struct video_buffer **buffer);
	int (*buffer_export)(struct video_source *s, uint32_t size, uint32_t flags,
			     struct video_buffer **buffer);
	int (*buffer_submit)(struct video_source *s, struct video_buffer *buffer);
	void (*exit_queue)(struct video_source *s);
	int (*get_crop)(struct video_source *s, struct v4l2_rect *rect);
	int (*set_crop)(struct video_source *s, struct v4l2_rect *rect);
};

struct video_source {
	const char *device;
	struct video_source *pre_source;
	const struct video_source_ops *ops;
	struct events *events;
	pthread_mutex_t lock;
	pthread_cond_t cond;
	uint32_t width;
	uint32_t height;
	uint32_t crop_width;
	uint32_t crop_height;
	bool is_pre_source;
	bool cropped;
	void *priv;
	video_source_buffer_handler handler;
	void *handler_arg;
	uint32_t log_level;
	bool streaming;
	/* Called (with `handler_arg`, on the worker, no lock held) when the source can deliver
	 * no more frames in this stream (a capture node whose dequeue keeps failing), with the
	 * positive errno. Null: the source stops watching its node and says so. */
	void (*failed_handler)(void *arg, struct video_source *source, int err);
};

/* Hook types of uvc_source_func_register(). */
enum uvc_source_func_type {
	UVC_SOURCE_FUNC_RESERVED0 = 0,
	UVC_SOURCE_FUNC_RESERVED1 = 1,
	UVC_SOURCE_FUNC_STREAM_ON = 2,
	UVC_SOURCE_FUNC_STREAM_OFF = 3,
	UVC_SOURCE_FUNC_START_CTRL = 4,
	UVC_SOURCE_FUNC_TORV_BUFFER_INIT = 5,
	UVC_SOURCE_FUNC_TORV_BUFFER_DEINIT = 6,
	UVC_SOURCE_FUNC_TORV_PROCESS = 7,
};

/* A hook gets the handle and: null (types 2-4), a video_buffer (5, 6) or a pointer to an
 * array of two video_buffer pointers {input, output} (7). */
typedef int (*uvc_source_hook)(struct uvc_source *src, void *arg);

struct uvc_source_funcs {
	uvc_source_hook reserved0;
	uvc_source_hook reserved1;
	uvc_source_hook stream_on;
	uvc_source_hook stream_off;
	uvc_source_hook start_ctrl;
	uvc_source_hook torv_buffer_init;
	uvc_source_hook torv_buffer_deinit;
	uvc_source_hook torv_process;
};

/* The application's encoder, installed by writing the handle's encoder_funcs member or with
 * uvc_set_encoder_funcs(). */
struct uvc_encoder_funcs {
	int (*init)(struct uvc_source *src, struct v4l2_pix_format *fmt);
	int (*deinit)(struct uvc_source *src);
	int (*process)(struct uvc_source *src, struct video_buffer *in, struct video_buffer *out);
};

/* Worker states (uvc_source.state). */
#define TAVRIX_STATE_STARTING 0
#define TAVRIX_STATE_RUNNING 1
#define TAVRIX_STATE_DISCONNECTED 2
#define TAVRIX_STATE_ENDED 3
#define TAVRIX_STATE_FAILED 4

/* Loop stop types. */
#define TAVRIX_STOP_FORCED 0
#define TAVRIX_STOP_DISCONNECT 1
#define TAVRIX_STOP_RESET 2

/* The application's handle. */
struct uvc_source {
	struct video_source *source;
	struct uvc_encoder_funcs *encoder_funcs;
	struct uvc_source_funcs *funcs;
	struct uvc_device *uvc;
	pthread_mutex_t lock;
	pthread_cond_t cond;
	int32_t state; /* accessed atomically */
	uint32_t args;
	uint32_t log_level;
	bool stream_on;
	/* Set by a forced tavrix_wait_complete(); every cycle checks it before it starts and
	 * at its restart decision. Accessed atomically. */
	bool exit_requested;
	/* The control callbacks registered with uvc_control_func_register(): every cycle's
	 * device gets them before the host can reach it. Guarded by `lock`. */
	struct uvc_control_funcs controls;
	/* Connection cycles whose device was bound to the handle so far; an application
	 * tells a new cycle by it. Accessed atomically. */
	uint32_t cycles;
	/* tavrix_create() has started a worker for this handle (it may have been joined
	 * since). Guarded by the library's worker slot lock. */
	bool worker_started;
};

/* ---------------------------------------------------------------------------------------
 * Lifecycle and accessors
 * ------------------------------------------------------------------------------------- */

TAVRIX_API struct uvc_source *uvc_source_create(uint32_t source_args, const char *device);
TAVRIX_API void uvc_source_destroy(struct uvc_source *src);
TAVRIX_API int tavrix_create(struct uvc_source *src);
TAVRIX_API int tavrix_wait_complete(struct uvc_source *src, int force);
TAVRIX_API void tavrix_fixed_function(int on);
TAVRIX_API void uvc_source_exit_queue(struct uvc_source *src);
TAVRIX_API uint8_t uvc_get_stream_on(struct uvc_source *src);
TAVRIX_API void uvc_set_encoder_funcs(struct uvc_source *src, struct uvc_encoder_funcs *funcs);

TAVRIX_API int uvc_set_source_size(struct uvc_source *src, const uint32_t sizes[6]);
TAVRIX_API void uvc_set_source_log_level(struct uvc_source *src, uint32_t mask);
TAVRIX_API void uvc_use_dma_buffer(struct uvc_source *src);
TAVRIX_API bool uvc_get_dma_buffer(struct uvc_source *src);
TAVRIX_API struct v4l2_pix_format *uvc_get_format(struct uvc_source *src);
TAVRIX_API struct v4l2_pix_format *uvc_get_dest_format(struct uvc_source *src);
TAVRIX_API uint32_t uvc_get_frame_rate(struct uvc_source *src);
TAVRIX_API const char *uvc_get_device(struct uvc_source *src);
TAVRIX_API int uvc_video_buffer_alloc(struct uvc_source *src, size_t size,
				      struct video_buffer **out);
TAVRIX_API void uvc_video_buffer_free(struct uvc_source *src, struct video_buffer *buffer);
TAVRIX_API int uvc_buffer_export(struct uvc_source *src, uint32_t size, uint32_t flags,
				 struct video_buffer **out);
TAVRIX_API int uvc_buffer_submit(struct uvc_source *src, struct video_buffer *buffer);
TAVRIX_API int uvc_stream_get(struct uvc_source *src, uint32_t index, struct video_buffer **out);

/* Hooks */
TAVRIX_API int uvc_source_func_register(struct uvc_source *src, int type, uvc_source_hook hook);
TAVRIX_API void uvc_source_func_unregister(struct uvc_source *src);

/* Dispatcher over the primary source and its optional pre-source. */
TAVRIX_API int video_source_open(struct uvc_source *src);
TAVRIX_API void video_source_release(struct uvc_source *src);
TAVRIX_API void video_source_init(struct uvc_source *src, struct events *events);
TAVRIX_API int video_source_alloc_buffers(struct uvc_source *src, uint32_t memory, uint32_t count);
TAVRIX_API int video_source_export_buffers(struct uvc_source *src, struct video_buffer_set **set);
TAVRIX_API int video_source_import_buffers(struct uvc_source *src, struct video_buffer_set *set);
TAVRIX_API int video_source_free_buffers(struct uvc_source *src);
TAVRIX_API int video_source_stream_on(struct uvc_source *src, bool keep);
TAVRIX_API int video_source_stream_off(struct uvc_source *src, bool keep);
TAVRIX_API int video_source_start_ctrl(struct uvc_source *src);

/* Forwards to one source. */
TAVRIX_API void video_source_set_buffer_handler(struct video_source *s,
						video_source_buffer_handler handler, void *arg);
TAVRIX_API int video_source_set_format(struct video_source *s, struct v4l2_pix_format *fmt);
TAVRIX_API int video_source_set_frame_rate(struct video_source *s, uint32_t fps);
TAVRIX_API int video_source_queue_buffer(struct video_source *s, struct video_buffer *buffer);
TAVRIX_API int video_source_get_buffer(struct video_source *s, uint32_t index,
				       struct video_buffer **buffer);
TAVRIX_API int uvc_get_crop(struct video_source *s, struct v4l2_rect *rect);
TAVRIX_API int uvc_set_crop(struct video_source *s, struct v4l2_rect *rect);

TAVRIX_API struct video_buffer_set *video_buffer_set_new(uint32_t count);
TAVRIX_API void video_buffer_set_delete(struct video_buffer_set *set);
TAVRIX_API struct video_buffer_mem *video_buffer_alloc(uint32_t size, bool dma);
TAVRIX_API int video_buffer_free(struct video_buffer_mem *mem);

TAVRIX_API struct video_source *v4l2_video_source_create(void);
TAVRIX_API struct video_source *app_video_source_create(void);

/* 2D conversion */
TAVRIX_API int video_source_torv_init(struct uvc_source *src, struct video_buffer **out);
TAVRIX_API int video_source_torv_deinit(struct uvc_source *src, struct video_buffer *dest);
TAVRIX_API int video_source_torv_process(struct uvc_source *src, struct video_buffer *in,
					 struct video_buffer *out);

/* ---------------------------------------------------------------------------------------
 * Function configuration
 * ------------------------------------------------------------------------------------- */

struct uvc_frame_desc {
	uint32_t index;
	uint32_t width;
	uint32_t height;
	uint32_t num_intervals;
	uint32_t *intervals;
};

struct uvc_format_desc {
	uint32_t index;
	uint8_t guid[16];
	uint32_t fcc;
	uint32_t num_frames;
	struct uvc_frame_desc *frames;
};

struct uvc_control_desc {
	uint32_t intf;
};

struct uvc_streaming_desc {
	uint32_t intf;
	uint32_t bulk;
	uint32_t interval;
	uint32_t maxburst;
	uint32_t maxpacket;
	uint32_t num_formats;
	struct uvc_format_desc *formats;
};

/* An extension unit of the function (control/extensions/<name>/ in configfs, Linux 6.12 and
 * newer). */
struct uvc_extension_desc {
	uint32_t unit_id;      /* bUnitID as the kernel numbered it: 4 for the first one made */
	uint32_t num_controls; /* bNumControls */
	uint8_t guid[16];      /* guidExtensionCode */
};

/* Bits of uvc_function.controls_known. */
#define TAVRIX_CONTROLS_CT 0x1u
#define TAVRIX_CONTROLS_PU 0x2u

struct uvc_function {
	char *video;
	char *udc;
	struct uvc_control_desc control;
	struct uvc_streaming_desc streaming;
	/* bmControls of the camera terminal and of the processing unit as the descriptors
	 * announce them (bit n: the n-th control of the USB video class's list, not the
	 * selector). Valid where controls_known has TAVRIX_CONTROLS_CT / _PU; elsewhere every
	 * control of the unit is served. */
	uint32_t ct_controls;
	uint32_t pu_controls;
	uint32_t controls_known;
	/* The function's extension units in unit-id order (owned); none: the library serves
	 * extension unit 6. */
	uint32_t num_extensions;
	struct uvc_extension_desc *extensions;
};

TAVRIX_API struct uvc_function *configfs_parse_uvc_function(const char *function);
TAVRIX_API void configfs_free_uvc_function(struct uvc_function *fc);
TAVRIX_API int configfs_uvc_set_bulk_mode(const char *function, unsigned int value);

/* ---------------------------------------------------------------------------------------
 * UVC device and control requests
 * ------------------------------------------------------------------------------------- */

/* Value groups of camera-terminal and processing-unit controls: cur, min, max, def, res. */
struct uvc_ctrl_u8 {
	uint8_t cur, min, max, def, res;
};
struct uvc_ctrl_u16 {
	uint16_t cur, min, max, def, res;
};
struct uvc_ctrl_u32 {
	uint32_t cur, min, max, def, res;
};
struct uvc_ctrl_b3 {
	uint8_t cur[3], min[3], max[3], def[3], res[3];
};
struct uvc_ctrl_b4 {
	uint8_t cur[4], min[4], max[4], def[4], res[4];
};
struct uvc_ctrl_b8 {
	uint8_t cur[8], min[8], max[8], def[8], res[8];
};

/* Camera terminal (entity 1), members in selector order 0x01..0x11. */
struct uvc_ct_controls {
	struct uvc_ctrl_u8 scanning_mode;
	struct uvc_ctrl_u8 ae_mode;
	struct uvc_ctrl_u8 ae_priority;
	struct uvc_ctrl_u32 exposure_time_absolute;
	struct uvc_ctrl_u8 exposure_time_relative;
	struct uvc_ctrl_u16 focus_absolute;
	struct uvc_ctrl_u16 focus_relative;
	struct uvc_ctrl_u8 focus_auto;
	struct uvc_ctrl_u16 iris_absolute;
	struct uvc_ctrl_u16 iris_relative;
	struct uvc_ctrl_u16 zoom_absolute;
	struct uvc_ctrl_b3 zoom_relative;
	struct uvc_ctrl_b8 pantilt_absolute;
	struct uvc_ctrl_b4 pantilt_relative;
	struct uvc_ctrl_u16 roll_absolute;
	struct uvc_ctrl_u16 roll_relative;
	struct uvc_ctrl_u8 privacy;
};

/* Processing unit (entity 2), members in selector order 0x01..0x12. */
struct uvc_pu_controls {
	struct uvc_ctrl_u16 backlight_compensation;
	struct uvc_ctrl_u16 brightness;
	struct uvc_ctrl_u16 contrast;
	struct uvc_ctrl_u16 gain;
	struct uvc_ctrl_u8 power_line_frequency;
	struct uvc_ctrl_u16 hue;
	struct uvc_ctrl_u16 saturation;
	struct uvc_ctrl_u16 sharpness;
	struct uvc_ctrl_u16 gamma;
	struct uvc_ctrl_u16 white_balance_temperature;
	struct uvc_ctrl_u8 white_balance_temperature_auto;
	struct uvc_ctrl_u32 white_balance_component;
	struct uvc_ctrl_u8 white_balance_component_auto;
	struct uvc_ctrl_u16 digital_multiplier;
	struct uvc_ctrl_u16 digital_multiplier_limit;
	struct uvc_ctrl_u8 hue_auto;
	struct uvc_ctrl_u8 analog_video_standard;
	struct uvc_ctrl_u8 analog_lock_status;
};

#define UVC_ENTITY_CT 1
#define UVC_ENTITY_PU 2
#define UVC_ENTITY_XU 6

struct uvc_control_request {
	uint8_t entity;
	uint8_t request;
	uint8_t selector;
	uint8_t length;
	uint8_t xu_length;
	uint32_t direction; /* 0 read, 1 SET_CUR, 2 other */
};

/* uvc_control_callback and struct uvc_control_funcs: see "Shared types". */

struct uvc_device {
	struct v4l2_dev *vdev;
	struct uvc_stream *stream;
	struct uvc_function *fc;
	struct uvc_streaming_control probe;
	struct uvc_streaming_control commit;
	struct uvc_request_data request_error_code;
	struct uvc_control_request request;
	struct uvc_ct_controls ct_controls;
	struct uvc_pu_controls pu_controls;
	uint8_t xu_data[60];
	struct uvc_control_funcs funcs;
	struct uvc_source *source;
	uint32_t pending;
	/* A commit of the host has been handed to the stream in this cycle. */
	bool committed;
	/* How the kernel's SETUP events name the function's interfaces, as learnt from the
	 * host's requests: 0 not known yet, 1 by their numbers in the configuration (up to
	 * Linux 6.1), 2 as 0 for control and 1 for streaming (from Linux 6.12). */
	uint8_t intf_numbering;
	/* A class request for an interface the function does not have was logged. */
	bool foreign_intf_logged;
	/* The host has gone in this cycle (DISCONNECT: de-configuration, reset, unplug): the
	 * function's streaming endpoint is disabled. */
	bool host_left;
	/* The node is closed at the end of the cycle, never kept for the next: it is gone
	 * (ENODEV, the function was unbound) or it refused to leave a streaming host. */
	bool close_node;
	/* The device holds its event subscriptions; a device kept for the next cycle keeps
	 * them, and with SETUP the function's pull-up. */
	bool events_subscribed;
	bool setup_subscribed;
};

TAVRIX_API struct uvc_device *uvc_open(const char *devname, struct uvc_stream *stream);
TAVRIX_API void uvc_close(struct uvc_device *dev);
TAVRIX_API bool uvc_is_bulk(struct uvc_device *dev);
TAVRIX_API int uvc_events_init(struct uvc_device *dev, struct events *events);
TAVRIX_API void uvc_set_config(struct uvc_device *dev, struct uvc_function *fc);
TAVRIX_API int uvc_set_format(struct uvc_device *dev, struct v4l2_pix_format *fmt);
TAVRIX_API struct v4l2_dev *uvc_v4l2_device(struct uvc_device *dev);
TAVRIX_API void uvc_set_source(struct uvc_device *dev, struct uvc_source *src);
TAVRIX_API struct v4l2_pix_format *uvc_get_uvc_format(struct uvc_source *src);
TAVRIX_API int uvc_control_func_register(struct uvc_source *src, uint8_t entity,
					 uvc_control_callback callback);
TAVRIX_API void uvc_control_func_unregister(struct uvc_source *src);

/* ---------------------------------------------------------------------------------------
 * Stream engine
 * ------------------------------------------------------------------------------------- */

struct uvc_stream {
	struct uvc_source *source;
	struct uvc_device *uvc;
	struct video_buffer *torv_buffer;
	struct events *events;
	struct v4l2_pix_format format;
	uint32_t memory;
	uint32_t conv_type;
	int32_t stall_count;
	bool scaled;
	bool bulk_keepalive;
	bool sink_streaming; /* accessed atomically */
	/* Buffers are held and the sink is watched; stays set through a keep-alive pause. */
	bool started;
	/* Deliveries running on source threads; stopping waits until it drops to 0. */
	int32_t in_flight;
	/* The 2D step in use without a destination buffer was logged for this start. */
	bool torv_missing_logged;
	/* A frame too large for its buffers was logged for this start. */
	bool size_mismatch_logged;
	/* Buffer slots both sides hold. */
	uint32_t slots;
	/* The sink sends the memory the delivering source fills (no copy per frame). */
	bool shared;
	/* The 2D conversion step was set up by this start and is torn down by its stop. */
	bool torv_active;
	/* The sink's stream-on succeeded: only then does it send buffers back. Set after
	 * `sink_streaming`, which claims the one stream-on. Accessed atomically. */
	bool sink_live;
	/* Private to the library: what the stream's conversions learnt about their stores
	 * (all-zero bytes are the initial state). */
	uint64_t store_chooser[8];
	/* The gadget node refused the committed format (VIDIOC_S_FMT): no start until a
	 * commit it takes. */
	bool format_refused;
	/* The order of the frames prepared for the sink (taken under the handle's lock) and the
	 * frame whose turn it is to be queued (accessed atomically): frames are queued in the
	 * order they were converted or encoded. */
	uint32_t queue_ticket;
	uint32_t queue_turn;
};

TAVRIX_API struct uvc_stream *uvc_stream_new(const char *uvc_device);
TAVRIX_API void uvc_stream_delete(struct uvc_stream *stream);
TAVRIX_API void uvc_stream_set_event_handler(struct uvc_stream *stream, struct events *events);
TAVRIX_API void uvc_stream_set_video_source(struct uvc_stream *stream, struct uvc_source *src);
TAVRIX_API int uvc_stream_init_uvc(struct uvc_stream *stream, struct uvc_function *fc);
TAVRIX_API int uvc_stream_set_format(struct uvc_stream *stream, const struct v4l2_pix_format *fmt,
				     const struct v4l2_pix_format *max_fmt);
TAVRIX_API int uvc_stream_set_frame_rate(struct uvc_stream *stream, uint32_t fps);
TAVRIX_API void uvc_stream_exit(struct uvc_stream *stream, int stop_type);
TAVRIX_API void uvc_stream_enable(struct uvc_stream *stream, int on);

/* ---------------------------------------------------------------------------------------
 * V4L2 device layer
 * ------------------------------------------------------------------------------------- */

struct v4l2_ival_entry {
	struct v4l2_fract min;
	struct v4l2_fract max;
	struct v4l2_fract step;
	struct list_entry list;
};

struct v4l2_size_entry {
	uint32_t min_width;
	uint32_t min_height;
	uint32_t max_width;
	uint32_t max_height;
	uint32_t step_width;
	uint32_t step_height;
	struct list_entry list;
	struct list_entry ivals;
};

struct v4l2_fmt_entry {
	uint32_t pixelformat;
	struct list_entry list;
	struct list_entry frames;
};

struct v4l2_dev {
	int fd;
	char *name;
	uint32_t type;
	uint32_t memtype;
	struct list_entry formats;
	struct v4l2_pix_format format;
	struct v4l2_rect crop;
	struct v4l2_rect selection;
	uint32_t fps;
	struct video_buffer_set buffers;
	struct video_buffer_mem *mem[4];
	uint32_t buffer_size;
	bool use_dma_heap;
	/* Serialises the buffer bookkeeping of queue and dequeue, which run on different
	 * threads on the gadget's node. */
	pthread_mutex_t lock;
};

TAVRIX_API struct v4l2_dev *v4l2_open(const char *devname);
TAVRIX_API void v4l2_close(struct v4l2_dev *dev);
TAVRIX_API int v4l2_get_format(struct v4l2_dev *dev, struct v4l2_pix_format *format);
TAVRIX_API int v4l2_set_format(struct v4l2_dev *dev, struct v4l2_pix_format *format);
TAVRIX_API int v4l2_set_frame_rate(struct v4l2_dev *dev, uint32_t fps);

TAVRIX_API int v4l2_get_control(struct v4l2_dev *dev, uint32_t id, int32_t *value);
TAVRIX_API int v4l2_set_control(struct v4l2_dev *dev, uint32_t id, int32_t *value);
TAVRIX_API int v4l2_get_controls(struct v4l2_dev *dev, uint32_t count,
				 struct v4l2_ext_control *ctrls);
TAVRIX_API int v4l2_set_controls(struct v4l2_dev *dev, uint32_t count,
				 struct v4l2_ext_control *ctrls);
TAVRIX_API int v4l2_get_select(struct v4l2_dev *dev, struct v4l2_rect *rect);
TAVRIX_API int v4l2_set_select(struct v4l2_dev *dev, struct v4l2_rect *rect);
TAVRIX_API int v4l2_get_crop(struct v4l2_dev *dev, struct v4l2_rect *rect);
TAVRIX_API int v4l2_set_crop(struct v4l2_dev *dev, struct v4l2_rect *rect);

TAVRIX_API int v4l2_alloc_buffers(struct v4l2_dev *dev, uint32_t memtype, uint32_t nbufs);
TAVRIX_API int v4l2_free_buffers(struct v4l2_dev *dev);
TAVRIX_API int v4l2_mmap_buffers(struct v4l2_dev *dev);
TAVRIX_API int v4l2_export_buffers(struct v4l2_dev *dev);
TAVRIX_API int v4l2_import_buffers(struct v4l2_dev *dev, struct video_buffer_set *buffers);
TAVRIX_API int v4l2_queue_buffer(struct v4l2_dev *dev, struct video_buffer *buffer);
TAVRIX_API int v4l2_dequeue_buffer(struct v4l2_dev *dev, struct video_buffer *buffer);
TAVRIX_API int v4l2_get_buffer(struct v4l2_dev *dev, uint32_t index, struct video_buffer **out);
TAVRIX_API int v4l2_stream_on(struct v4l2_dev *dev);
TAVRIX_API int v4l2_stream_off(struct v4l2_dev *dev);

/* ---------------------------------------------------------------------------------------
 * Buffer memory
 * ------------------------------------------------------------------------------------- */

struct video_drm {
	int fd;
	int dmabuf;
	void *addr;
	uint64_t size;
	uint32_t handle;
};

struct dma_buf {
	int fd;
	void *addr;
	uint64_t size;
};

TAVRIX_API struct video_drm *video_drm_alloc(uint32_t size);
TAVRIX_API int video_drm_free(struct video_drm *drm);
TAVRIX_API struct dma_buf *dma_buf_alloc(uint64_t size);
TAVRIX_API int __dma_buf_alloc(const char *heap, uint64_t size, int *fd, void **addr);
TAVRIX_API void dma_buf_free(struct dma_buf *buf);
TAVRIX_API int dma_sync_device_to_cpu(int fd);
TAVRIX_API int dma_sync_cpu_to_device(int fd);

/* ---------------------------------------------------------------------------------------
 * Platform seam
 *
 * Every device system call and every absolute system path of the library goes through
 * this table. By default it is the real system. A program (a test, a demo, an emulator)
 * may install its own table before tavrix_create() and must keep it alive while the
 * library runs. Each member has the semantics of the libc call of the same name
 * (-1 and errno on failure, MAP_FAILED for mmap). `path` receives an absolute system path
 * the library is about to read or search (for example "/proc/mounts" or a glob pattern
 * below "/sys") and returns the path to use instead, written into `out`; it returns `out`,
 * or `path` itself when it keeps the path.
 * ------------------------------------------------------------------------------------- */

struct tavrix_platform {
	void *ctx;
	int (*open)(void *ctx, const char *path, int flags, mode_t mode);
	int (*close)(void *ctx, int fd);
	int (*ioctl)(void *ctx, int fd, unsigned long request, void *arg);
	void *(*mmap)(void *ctx, void *addr, size_t length, int prot, int flags, int fd,
		      off_t offset);
	int (*munmap)(void *ctx, void *addr, size_t length);
	int (*select)(void *ctx, int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
		      struct timeval *timeout);
	int (*dup)(void *ctx, int fd);
	int (*fcntl)(void *ctx, int fd, int cmd, long arg);
	ssize_t (*read)(void *ctx, int fd, void *buf, size_t count);
	ssize_t (*write)(void *ctx, int fd, const void *buf, size_t count);
	const char *(*path)(void *ctx, const char *path, char *out, size_t out_size);
};

/* Installs `platform` (null restores the real system). Returns 0, or -EINVAL when a member
 * is missing. */
TAVRIX_API int tavrix_set_platform(const struct tavrix_platform *platform);
/* The table in use. */
TAVRIX_API const struct tavrix_platform *tavrix_get_platform(void);

/* ---------------------------------------------------------------------------------------
 * Latency of an application-fed source
 *
 * Bounds how many buffers the application may hold (exported) or have submitted and not
 * yet delivered by a tick, 1 up to the 4 buffers of the source; 4, the default, bounds
 * nothing beyond the buffers themselves. A frame waits for its tick behind the frames
 * submitted before it, so with a producer that exports again as soon as it can, the bound
 * is its delay from submit to the host in frame periods: 4 smooths an uneven producer over
 * up to three frames, 1 sends each frame at the next tick. At the bound a blocking
 * uvc_buffer_export() waits until a tick has delivered a pending frame, and a non-blocking
 * one returns 0 with no buffer, as when no buffer is free. Applies to the source that
 * uvc_buffer_export() reaches (the pre-source when there is one), from the next export on,
 * and is kept across connection cycles. Returns 0, -EINVAL for a null handle or a bound
 * outside 1..4, -ENOTSUP when that source is not application-fed.
 * ------------------------------------------------------------------------------------- */

TAVRIX_API int uvc_set_max_pending_frames(struct uvc_source *src, uint32_t frames);
/* The bound in effect (4 when none was set); 0 for a null handle or a source that is not
 * application-fed. */
TAVRIX_API uint32_t uvc_get_max_pending_frames(struct uvc_source *src);

/* ---------------------------------------------------------------------------------------
 * Frame memory size
 *
 * The most bytes one buffer may have: no frame needs more (7680x4320 at 16 bits per pixel
 * is 63 MiB). uvc_video_buffer_alloc() refuses a larger size with -EINVAL, and
 * __dma_buf_alloc() (so dma_buf_alloc() and every heap buffer of the sources) with -EINVAL
 * before it asks the heap, each with an error line: a DMA heap takes every page of a
 * buffer at once, and a size beyond the memory would fail only after seconds, or get the
 * process killed.
 * ------------------------------------------------------------------------------------- */

#define TAVRIX_MAX_BUFFER_BYTES (128u * 1024u * 1024u)

/* ---------------------------------------------------------------------------------------
 * Log handler and version
 *
 * By default the library's lines go to the Android log (liblog; on Debian its
 * android-liblog, which prints to stderr and drops debug lines). An application that installs
 * a handler receives every line instead, debug lines included (the trace mask of
 * uvc_set_source_log_level() still decides which debug lines are made): `priority` is
 * ANDROID_LOG_ERROR (6), WARN (5), INFO (4) or DEBUG (3), `tag` is "Tavrix", `line` the
 * formatted text, most often ending in a newline, valid during the call only. The handler may
 * be called from any of the library's threads (the worker, timer threads, the application's
 * own threads inside library calls), also from several at once, and must not call
 * tavrix_set_log_handler(). To keep the Android log as well, forward the line from the handler
 * with __android_log_write(priority, tag, line).
 * ------------------------------------------------------------------------------------- */

typedef void (*tavrix_log_handler)(int priority, const char *tag, const char *line, void *user);

/* Installs `handler` with its `user` pointer; null goes back to the Android log. When it
 * returns, no line will reach the handler installed before, so its `user` data may go.
 * Returns 0, -ENOMEM, or -EDEADLK when called from inside a handler. */
TAVRIX_API int tavrix_set_log_handler(tavrix_log_handler handler, void *user);

/* The library's version, "MAJOR.MINOR.PATCH" (the soname carries MAJOR). */
TAVRIX_API const char *tavrix_version(void);

#ifdef __cplusplus
}
#endif

/* The records above embed struct timeval and struct itimerspec, and the platform table passes
 * an off_t: the library is built with a 64-bit off_t and time_t, and an application must see
 * the same layouts. On 32-bit glibc build it with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64
 * (the CMake package and tavrix.pc carry both). 32-bit Android has a 32-bit time_t only, in
 * the library and the application alike. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define TAVRIX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TAVRIX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define TAVRIX_STATIC_ASSERT_NAME2(line) tavrix_static_assert_##line
#define TAVRIX_STATIC_ASSERT_NAME(line) TAVRIX_STATIC_ASSERT_NAME2(line)
#define TAVRIX_STATIC_ASSERT(cond, msg)                                                            \
	typedef char TAVRIX_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
TAVRIX_STATIC_ASSERT(sizeof(off_t) == 8,
		     "tavrix.h needs a 64-bit off_t: build with -D_FILE_OFFSET_BITS=64");
#if !(defined(__ANDROID__) && !defined(__LP64__))
TAVRIX_STATIC_ASSERT(
	sizeof(time_t) == 8,
	"tavrix.h needs a 64-bit time_t: build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");
#endif

#endif /* TAVRIX_H */
