// SPDX-License-Identifier: MIT
// tavrix-demo: a USB webcam made with libtavrix.
//
// On a board with a USB device controller and a configfs UVC function it serves the real
// host. Elsewhere it runs on the virtual platform: a virtual configfs tree and gadget node,
// and a virtual USB host that negotiates a format, streams, changes the brightness half way
// and saves PNG snapshots of what it received.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tavrix.h"

#include "controls.h"
#include "encoder.h"
#include "feeder.h"
#include "offer.h"
#if TAVRIX_DEMO_VIRTUAL
#include "virtual_host.h"
#include "vplatform/usbip.h"
#endif

namespace
{

using namespace demo;

// Reads the command line, picks a platform and runs one session: a scripted virtual host, a USB/IP
// export or a board's real gadget. A session starts the library's worker, registers the control
// callbacks, supplies pattern or camera frames, and at the end joins the worker before it stops
// the feeder. Signals only set `g_interrupted`, which the sessions watch, and messages go through
// `g_err` so that they stay on the terminal when the library's log moves to a file. The output
// directory and the file prefix must be settled before that move.
struct Options {
	std::string platform = "auto"; // auto, virtual, real
	std::string camera;	       // empty: the test pattern
	std::string camera_format = "yuyv";
	std::string pattern_format = "nv12";
	std::string format = "yuyv";
	uint32_t width = 640;
	uint32_t height = 480;
	uint32_t fps = 30;
	// 0 lets the real platform run until interrupted; the built-in virtual host falls back to 5
	// seconds instead.
	double seconds = 5;
	std::string out = "out/demo";
	std::string name; // file prefix; default <format>-<w>x<h>
	// -1 leaves the brightness alone and skips its check.
	int brightness = 200;
	int quality = 85;
	bool log_stderr = false;
	uint32_t usbip_port = 0; // 0: the built-in virtual host
	uint32_t pending = 1;	 // frames the pattern may have waiting for a tick
	// Tells an explicit --seconds from the default: the USB/IP session ignores the default of 5
	// and runs until Ctrl-C.
	bool seconds_given = false;
};

FILE *g_err = stderr; // the terminal, also while the library's log goes to a file
// Written by the signal handler and polled by the session loops, hence atomic.
std::atomic<bool> g_interrupted{false};

void usage(FILE *f)
{
	fprintf(f,
		"Usage: tavrix-demo [options]\n"
		"  --platform auto|virtual|real  where the gadget is (default auto: real when a\n"
		"                                USB device controller and a UVC function exist)\n"
		"  --camera PATH                 frames from a V4L2 capture node instead of the\n"
		"                                test pattern; 'virtual' is a virtual camera on\n"
		"                                the virtual platform\n"
		"  --camera-format yuyv|nv12     what the camera delivers (default yuyv)\n"
		"  --pattern-format nv12|yuyv    layout the pattern is drawn in (default nv12)\n"
		"  --format yuyv|nv12|mjpg|h264  what the virtual host asks for (default yuyv)\n"
		"  --size WxH                    frame size the virtual host asks for (640x480)\n"
		"  --fps 30|15|5                 frame rate the virtual host asks for (30; the\n"
		"                                largest uncompressed frames fit only slower)\n"
		"  --seconds N                   how long to stream (default 5; real platform:\n"
		"                                0 runs until Ctrl-C)\n"
		"  --brightness N                value the virtual host sets half way (200; -1: "
		"none)\n"
		"  --quality N                   JPEG quality 1..100 (85)\n"
		"  --pending 1..4                pattern frames that may wait for their tick\n"
		"                                (default 1: lowest latency; 4 smooths an\n"
		"                                uneven producer at up to 4 periods of delay)\n"
		"  --out DIR                     snapshots, summary and log (default out/demo)\n"
		"  --name NAME                   file name prefix (default <format>-<W>x<H>)\n"
		"  --log-stderr                  show the library's log instead of saving it\n"
		"  --usbip PORT                  virtual platform: export the webcam over USB/IP\n"
		"                                on 127.0.0.1:PORT (usbip's default is 3240) for\n"
		"                                this machine's own USB host stack, instead of\n"
		"                                the built-in virtual host; runs until Ctrl-C or\n"
		"                                --seconds\n");
}

// Accepts a whole decimal number up to 100000. An empty string leaves `end` at `s`, and trailing
// text as in "30x" leaves `*end` set; both are refused. `*out` is written only on success, and the
// limit is checked before the value is narrowed to 32 bits.
bool parse_uint(const char *s, uint32_t *out)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long v = strtoul(s, &end, 10);
	if (errno || end == s || *end || v > 100000)
		return false;
	*out = uint32_t(v);
	return true;
}

// 0 parsed, 1 help shown, 2 error.
int parse(int argc, char **argv, Options *o)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		// Takes the next argument and moves `i` past it, so the loop does not read the value as an
		// option. A value that itself begins with dashes is taken as it is.
		auto value = [&](const char *what) -> const char * {
			if (i + 1 >= argc) {
				fprintf(g_err, "tavrix-demo: %s needs %s\n", a.c_str(), what);
				return nullptr;
			}
			return argv[++i];
		};
		const char *v = nullptr;
		if (a == "-h" || a == "--help") {
			usage(stdout);
			return 1;
		} else if (a == "--log-stderr") {
			o->log_stderr = true;
			continue;
		}
		// An option with a value must stand both in this list and in the chain below. Missing here
		// it is refused as unknown; missing below its value is swallowed without effect.
		if (a == "--platform" || a == "--camera" || a == "--camera-format" ||
		    a == "--pattern-format" || a == "--format" || a == "--out" || a == "--name" ||
		    a == "--size" || a == "--fps" || a == "--seconds" || a == "--brightness" ||
		    a == "--quality" || a == "--usbip" || a == "--pending") {
			if (!(v = value("a value")))
				return 2;
		} else {
			fprintf(g_err, "tavrix-demo: unknown option %s (see --help)\n", a.c_str());
			return 2;
		}
		if (a == "--platform") {
			o->platform = v;
			if (o->platform != "auto" && o->platform != "virtual" &&
			    o->platform != "real") {
				fprintf(g_err,
					"tavrix-demo: --platform is auto, virtual or real\n");
				return 2;
			}
		} else if (a == "--camera") {
			o->camera = v;
		} else if (a == "--camera-format" || a == "--pattern-format") {
			const std::string f = v;
			if (f != "yuyv" && f != "nv12") {
				fprintf(g_err, "tavrix-demo: %s is yuyv or nv12\n", a.c_str());
				return 2;
			}
			(a == "--camera-format" ? o->camera_format : o->pattern_format) = f;
		} else if (a == "--format") {
			o->format = v;
			// The alias is folded here, before the name reaches fourcc_of() and the default file
			// prefix. Other format names are not checked while parsing; run_virtual() refuses
			// those the function does not offer.
			if (o->format == "mjpeg")
				o->format = "mjpg";
		} else if (a == "--out") {
			o->out = v;
		} else if (a == "--name") {
			o->name = v;
		} else if (a == "--size") {
			unsigned w = 0, h = 0;
			char extra = 0;
			// The third conversion catches trailing text: "1280x720" fills two fields and passes,
			// "1280x720p" fills three and is refused.
			if (sscanf(v, "%ux%u%c", &w, &h, &extra) != 2 || !w || !h) {
				fprintf(g_err,
					"tavrix-demo: --size is WxH, for example 1280x720\n");
				return 2;
			}
			o->width = w;
			o->height = h;
		} else if (a == "--fps" || a == "--quality") {
			uint32_t n = 0;
			// One range, 1 to 100, serves both options; whether the frame rate is really offered
			// is settled later against the function's intervals.
			if (!parse_uint(v, &n) || n == 0 || n > 100) {
				fprintf(g_err, "tavrix-demo: %s needs a number\n", a.c_str());
				return 2;
			}
			if (a == "--fps")
				o->fps = n;
			else
				o->quality = int(n);
		} else if (a == "--pending") {
			if (!parse_uint(v, &o->pending) || o->pending < 1 || o->pending > 4) {
				fprintf(g_err, "tavrix-demo: --pending is 1..4\n");
				return 2;
			}
		} else if (a == "--usbip") {
			if (!parse_uint(v, &o->usbip_port) || o->usbip_port == 0 ||
			    o->usbip_port > 65535) {
				fprintf(g_err,
					"tavrix-demo: --usbip needs a TCP port, e.g. 3240\n");
				return 2;
			}
		} else if (a == "--seconds") {
			o->seconds_given = true;
			char *end = nullptr;
			o->seconds = strtod(v, &end);
			if (end == v || *end || o->seconds < 0 || o->seconds > 86400) {
				fprintf(g_err,
					"tavrix-demo: --seconds needs a number of seconds\n");
				return 2;
			}
		} else if (a == "--brightness") {
			char *end = nullptr;
			const long b = strtol(v, &end, 10);
			if (end == v || *end || b < -1 || b > 255) {
				fprintf(g_err, "tavrix-demo: --brightness is 0..255, or -1\n");
				return 2;
			}
			o->brightness = int(b);
		}
	}
	return 0;
}

// The virtual host's format (unused by a build without the virtual platform).
[[maybe_unused]] uint32_t fourcc_of(const std::string &f)
{
	if (f == "yuyv")
		return V4L2_PIX_FMT_YUYV;
	if (f == "nv12")
		return V4L2_PIX_FMT_NV12;
	if (f == "mjpg")
		return V4L2_PIX_FMT_MJPEG;
	if (f == "h264")
		return V4L2_PIX_FMT_H264;
	// 0 stands for an unknown name, which run_virtual() reports together with the list of what is
	// offered.
	return 0;
}

// Tells whether at least one path matches the wildcard; a pattern without a match makes glob()
// return an error, which counts as not found.
bool any(const char *pattern)
{
	glob_t g{};
	const bool found = glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
	globfree(&g);
	return found;
}

// Creates each directory on the way, like mkdir -p. For "out/demo" it makes "out" at the slash and
// "out/demo" at the end, which is why the loop runs one step past the last character. A leading
// slash leaves `cur` empty and is skipped, and a directory that already exists is no error.
bool make_dirs(const std::string &path)
{
	std::string cur;
	for (size_t i = 0; i <= path.size(); i++) {
		if (i == path.size() || path[i] == '/') {
			if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
		if (i < path.size())
			cur += path[i];
	}
	return true;
}

// The library logs to stderr (Android's log library on Linux); keep it apart from the demo's
// own output unless asked.
std::string redirect_log(const Options &o)
{
	// An empty result means there is no log file; show_log_errors() and the summary then leave the
	// log out. Failing to open the file is treated the same way, and the log stays on stderr.
	if (o.log_stderr)
		return {};
	const std::string path = o.out + "/" + o.name + "-log.txt";
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return {};
	// The terminal must be duplicated before dup2() puts the log file in its place, or the demo's
	// own messages would have nowhere to go. The new stream is unbuffered, so a message is out at
	// once, even when the watchdog ends the process with _exit().
	const int saved = dup(STDERR_FILENO);
	if (saved >= 0) {
		g_err = fdopen(saved, "w");
		if (!g_err)
			g_err = stderr;
		else
			setvbuf(g_err, nullptr, _IONBF, 0);
	}
	dup2(fd, STDERR_FILENO);
	close(fd);
	return path;
}

// After a failure, the library's error lines say why.
void show_log_errors(const std::string &log)
{
	if (log.empty())
		return;
	// What is still buffered for stderr has to be in the file before it is read back.
	fflush(stderr);
	FILE *f = fopen(log.c_str(), "r");
	if (!f)
		return;
	char line[512];
	int shown = 0;
	while (fgets(line, sizeof(line), f) && shown < 12) {
		// Prints at most 12 lines, those marked as errors or naming the demo, so a long log does
		// not bury the message above them.
		if (strstr(line, " E ") || strstr(line, "tavrix-demo")) {
			fprintf(g_err, "  %s", line);
			shown++;
		}
	}
	fclose(f);
	fprintf(g_err, "  (the library's whole log: %s)\n", log.c_str());
}

// Nothing may hang the demo: past this point in time it ends itself with a message.
void start_watchdog(double seconds)
{
	std::thread([seconds] {
		std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
		fprintf(g_err,
			"\ntavrix-demo: error: still running %.0f s after the planned end; "
			"something is stuck, giving up\n",
			seconds);
		// _exit() skips destructors and exit handlers, which could block on the very thread that
		// is stuck. The detached thread is never cancelled; a normal end of the process takes it
		// along.
		_exit(3);
	}).detach();
}

#if TAVRIX_DEMO_VIRTUAL
void print_progress(const Progress &p, bool tty)
{
	// A negative latency means that none was measured.
	char latency[32] = "n/a";
	if (p.latency_ms >= 0)
		snprintf(latency, sizeof(latency), "%.1f ms", p.latency_ms);
	// On a terminal the carriage return redraws the same line, and the trailing blanks wipe what a
	// longer one left. In a pipe or file each update is a line of its own.
	printf("%s[%5.1fs] frames %6llu  fps %5.1f  dropped %4llu  latency %s%s", tty ? "\r" : "",
	       p.elapsed, static_cast<unsigned long long>(p.frames), p.fps,
	       static_cast<unsigned long long>(p.dropped), latency, tty ? "   " : "\n");
	fflush(stdout);
}

// The modes the endpoint cannot carry are not offered; say which.
void print_left_out(const FunctionOffer &fn)
{
	if (fn.left_out.empty())
		return;
	std::string modes;
	for (const std::string &m : fn.left_out)
		modes += (modes.empty() ? "" : ", ") + m;
	// There are 8000 microframes of 125 us in a second, so a packet size of 3072 bytes, for
	// example, would be shown as 24.6 MB/s.
	printf("tavrix-demo: not offered, beyond the %u bytes per 125 us microframe (%.1f MB/s) "
	       "of the high-speed isochronous endpoint: %s\n",
	       kMaxPacket, kMaxPacket * 8000 / 1e6, modes.c_str());
}
#endif

// Owns the source and tears it down on every way out of a session. With `running` set the
// destructor first asks the worker to stop and then joins it; only then are the callbacks
// unregistered and the source destroyed. A session that has joined the worker itself must clear
// `running`, or it would be joined a second time.
struct Handle {
	struct uvc_source *src = nullptr;
	bool running = false;
	~Handle()
	{
		if (running) {
			tavrix_wait_complete(src, 1);
			tavrix_wait_complete(src, 0);
		}
		if (src) {
			uvc_source_func_unregister(src);
			uvc_source_destroy(src);
		}
	}
};

// With a capture source the primary source's own record is the camera's V4L2 device; the
// control callbacks run on the worker, which owns that device while the cycle runs.
void forward_to_camera(struct uvc_source *src, uint32_t id, int value)
{
	if (!src || !src->source || !src->source->priv)
		return;
	auto *dev = static_cast<struct v4l2_dev *>(src->source->priv);
	int32_t v = value;
	if (v4l2_set_control(dev, id, &v) != 0) {
		printf("\ncontrol: the camera refused control 0x%x = %d\n", id, value);
		return;
	}
	// Reads the value back, because a driver may adjust what it was given; the summary reports
	// this stored value.
	if (id == V4L2_CID_BRIGHTNESS && v4l2_get_control(dev, id, &v) == 0)
		controls().camera_brightness.store(v);
}

// The device of the running connection cycle (null between cycles).
struct uvc_device *current_device(struct uvc_source *src)
{
	// The lock covers only the reading of the pointer. Callers compare the result with an earlier
	// one to notice a new cycle and do not dereference it, since the device may be gone by then.
	pthread_mutex_lock(&src->lock);
	struct uvc_device *dev = src->uvc;
	pthread_mutex_unlock(&src->lock);
	return dev;
}

// Builds the library's argument bits. The raw layout comes from the camera option when a camera is
// used and otherwise from the pattern option, and NV12 is the case without a flag: the default
// options give just the encoder bit, while --pattern-format yuyv adds the YUYV bit.
uint32_t source_args(const Options &o)
{
	uint32_t args = TAVRIX_ARG_ENCODER;
	const std::string &raw = o.camera.empty() ? o.pattern_format : o.camera_format;
	if (raw == "yuyv")
		args |= TAVRIX_ARG_SOURCE_YUYV;
	if (!o.camera.empty())
		args |= TAVRIX_ARG_V4L2_SOURCE;
	return args;
}

// Creates the handle and brings the function up; false with the reason printed.
bool start_library(const Options &o, const std::string &camera_path, Handle *h,
		   const std::string &log, const char *hint)
{
	h->src = uvc_source_create(source_args(o),
				   camera_path.empty() ? nullptr : camera_path.c_str());
	if (!h->src) {
		fprintf(g_err, "tavrix-demo: error: uvc_source_create failed (out of memory?)\n");
		return false;
	}
	// The encoder, the pending bound and the control forwarder are set before tavrix_create()
	// starts the worker, so that its first cycle already finds them.
	uvc_set_encoder_funcs(h->src, jpeg_encoder_funcs(o.quality));
	// The pattern is drawn as soon as a buffer is free: with the default bound every
	// buffer would wait its turn and each frame reach the host four periods late.
	if (o.camera.empty() && uvc_set_max_pending_frames(h->src, o.pending) != 0)
		fprintf(g_err, "tavrix-demo: warning: the latency bound was not set\n");
	// Without a camera this stores null, so host controls are not passed on to a device.
	controls().forward.store(camera_path.empty() ? nullptr : forward_to_camera);
	if (tavrix_create(h->src) != 0) {
		// The worker ended by itself; it still has to be joined.
		tavrix_wait_complete(h->src, 0);
		fprintf(g_err,
			"tavrix-demo: error: the library could not bring the UVC function up. "
			"%s\n",
			hint);
		show_log_errors(log);
		return false;
	}
	// Set before the controls are registered: if that fails, the caller just returns and the
	// Handle's destructor stops the worker that is already running.
	h->running = true;
	if (register_controls(h->src) != 0) {
		fprintf(g_err,
			"tavrix-demo: error: the control callbacks could not be registered\n");
		show_log_errors(log);
		return false;
	}
	return true;
}

#if TAVRIX_DEMO_VIRTUAL
void write_summary(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f) {
		fprintf(g_err, "tavrix-demo: cannot write %s: %s\n", path.c_str(), strerror(errno));
		return;
	}
	fputs(text.c_str(), f);
	fclose(f);
}

std::string fmt_ms(double v)
{
	if (v < 0)
		return "n/a";
	char b[32];
	snprintf(b, sizeof(b), "%.1f ms", v);
	return b;
}

// Plays a whole session against the built-in host and writes the summary. The request is checked
// against the function's offer before anything is set up, so an unsupported format, size or rate
// returns 2, while failures of the set-up, the stream or the final checks return 1.
int run_virtual(const Options &o, const std::string &log)
{
	const FunctionOffer &fn = demo_function();
	const uint32_t fourcc = fourcc_of(o.format);
	uint8_t fi = 0, fr = 0;
	if (!fourcc || !find_frame(fn, fourcc, o.width, o.height, &fi, &fr)) {
		fprintf(g_err,
			"tavrix-demo: error: the function does not offer %s %ux%u; it offers: %s\n",
			o.format.c_str(), o.width, o.height, describe(fn).c_str());
		return 2;
	}
	// The indexes from find_frame() count from 1, so each is lowered by one for the vectors.
	const FrameSize &frame = fn.formats[fi - 1].frames[fr - 1];
	uint32_t interval = 0;
	// Intervals are in units of 100 ns. The integer division absorbs their rounding: 333333 gives
	// 30 and 666666 gives 15, so they match --fps 30 and 15.
	for (uint32_t iv : frame.intervals)
		if (10000000 / iv == o.fps)
			interval = iv;
	if (!interval) {
		fprintf(g_err,
			"tavrix-demo: error: the function offers %s %ux%u at %s fps, not %u\n",
			fn.formats[fi - 1].name.c_str(), o.width, o.height,
			rates(frame.intervals).c_str(), o.fps);
		return 2;
	}
	// Only the virtual camera exists on the virtual platform; any other node is missing.
	const bool virtual_camera = o.camera == "virtual";
	const std::string camera_path = virtual_camera ? "/dev/video1" : o.camera;
	if (!camera_path.empty() && !virtual_camera) {
		fprintf(g_err,
			"tavrix-demo: error: camera node %s does not exist on the virtual platform "
			"(--camera virtual gives a virtual camera)\n",
			camera_path.c_str());
		return 1;
	}

	// Declared before the Handle and so destroyed after it: the virtual platform has to outlive
	// the library that works on it.
	VirtualBench bench;
	std::string error;
	if (!bench.setup(fn, camera_path, o.fps, &error)) {
		fprintf(g_err, "tavrix-demo: error: %s\n", error.c_str());
		return 1;
	}
	printf("tavrix-demo: virtual platform, function offers %s\n", describe(fn).c_str());
	print_left_out(fn);
	printf("tavrix-demo: source: %s\n",
	       camera_path.empty()
		       ? ("test pattern drawn in " + o.pattern_format).c_str()
		       : ("virtual camera " + camera_path + " (" + o.camera_format + ")").c_str());
	fflush(stdout);

	int rc = 1;
	HostReport report;
	// Lives outside the block below because the summary still asks it for the submitted count
	// after the source is gone.
	PatternFeeder feeder;
	{
		Handle h;
		if (!start_library(o, camera_path, &h, log, "(see the log lines below)"))
			return 1;
		// Just one producer runs: the feeder draws the pattern, or the bench drives the virtual
		// camera. Either starts only once the library is up.
		if (camera_path.empty())
			feeder.start(h.src);
		else
			bench.start_camera();

		HostPlan plan;
		plan.fourcc = fourcc;
		plan.width = o.width;
		plan.height = o.height;
		plan.interval = interval;
		plan.seconds = o.seconds > 0 ? o.seconds : 5;
		plan.brightness = o.brightness;
		plan.out_dir = o.out;
		plan.tag = o.name;
		// Handed over as a pointer so that run_host() can see a Ctrl-C while it streams.
		plan.interrupt = &g_interrupted;
		const bool tty = isatty(STDOUT_FILENO);
		// Without the feeder there is no record of submitted frames to compare with, which is why
		// the summary gives no dropped or repeated count for a camera.
		report = run_host(bench.gadget(), plan, camera_path.empty() ? &feeder : nullptr,
				  [tty](const Progress &p) { print_progress(p, tty); });
		if (tty)
			printf("\n");
		// The host disconnected: the worker ends by itself. A forced stop is the fallback
		// when it has not within 3 s. The feeder may sit in an export until the stream
		// is gone.
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
		while (__atomic_load_n(&h.src->state, __ATOMIC_ACQUIRE) == TAVRIX_STATE_RUNNING &&
		       std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		if (__atomic_load_n(&h.src->state, __ATOMIC_ACQUIRE) == TAVRIX_STATE_RUNNING) {
			fprintf(g_err, "tavrix-demo: the worker did not end after the host "
				       "disconnected; stopping it\n");
			tavrix_wait_complete(h.src, 1);
		}
		// The join returns whether the host's disconnect ended the worker. `running` is cleared
		// after it so that the destructor does not join again.
		const int disconnected = tavrix_wait_complete(h.src, 0);
		h.running = false;
		feeder.stop();
		if (report.ok && !disconnected)
			fprintf(g_err, "tavrix-demo: the worker did not report the host's "
				       "disconnect\n");
	}

	const bool pattern = camera_path.empty();
	// The level must rise by at least 10: from 120 to 130 counts as visible, to 129 does not. A
	// negative mean before the change means it was not measured.
	const bool brightness_visible =
		report.mean_before >= 0 && report.mean_after >= report.mean_before + 10;
	std::string s;
	auto line = [&s](const std::string &k, const std::string &v) { s += k + ": " + v + "\n"; };
	const char *received =
		g_interrupted.load() ? "frames received (interrupted)" : "frames received";
	line("result", report.ok ? std::string(received) : "FAILED: " + report.error);
	line("negotiated", report.negotiated.empty() ? "n/a" : report.negotiated);
	line("controls", report.controls.empty() ? "n/a" : report.controls);
	line("frames received", std::to_string(report.frames));
	line("bytes received", std::to_string(report.bytes));
	// This buffer is reused for several lines; that works because line() copies the text into the
	// summary at once.
	char b[64];
	snprintf(b, sizeof(b), "%.2f over %.2f s", report.fps, report.seconds);
	line("fps", b);
	line("dropped", pattern ? std::to_string(report.dropped) : "n/a (camera)");
	line("repeated or out of order", pattern ? std::to_string(report.repeated) : "n/a");
	line("bad frames", std::to_string(report.bad_frames));
	line("latency avg", fmt_ms(report.latency_avg_ms));
	line("latency max", fmt_ms(report.latency_max_ms));
	// Latency times rate gives periods: 50 ms at 30 fps is 1.50. Without a measured latency or
	// rate the line is left out.
	if (pattern && report.latency_avg_ms >= 0 && report.fps > 0) {
		snprintf(b, sizeof(b), "%.2f frame periods with %u pending frame%s",
			 report.latency_avg_ms * report.fps / 1000.0, o.pending,
			 o.pending == 1 ? "" : "s");
		line("latency avg in periods", b);
	}
	line("frames submitted by the application",
	     pattern ? std::to_string(feeder.submitted()) : "n/a (camera)");
	if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_H264) {
		const EncoderStats &es = encoder_stats();
		const uint64_t n = es.frames.load();
		line("frames encoded",
		     std::to_string(n) + " (" + std::to_string(es.failures.load()) + " failed)");
		// The average needs at least one encoded frame to divide by. CPU time is counted in
		// nanoseconds, so dividing by 1000 gives microseconds.
		if (n) {
			snprintf(b, sizeof(b), "%.0f us",
				 double(es.cpu_ns.load()) / 1000.0 / double(n));
			line("encoder CPU per frame", b);
		}
		if (report.seconds > 0) {
			// Bytes times 8 over the seconds, in thousands: 1250000 bytes in 5 s are 2000 kbit/s.
			snprintf(b, sizeof(b), "%.0f kbit/s",
				 double(report.bytes) * 8.0 / report.seconds / 1000.0);
			line("bit rate received", b);
		}
	}
	if (fourcc == V4L2_PIX_FMT_H264) {
		line("keyframes", std::to_string(encoder_stats().keyframes.load()));
		line("decoder errors", std::to_string(report.decode_errors));
	}
	if (o.brightness >= 0) {
		snprintf(b, sizeof(b), "set to %d mid-stream, read back %d", o.brightness,
			 report.brightness_read_back);
		line("brightness", report.brightness_set ? b : "not set");
		if (pattern) {
			snprintf(b, sizeof(b), "%.1f -> %.1f (%s)", report.mean_before,
				 report.mean_after, brightness_visible ? "visible" : "NOT visible");
			line("bars level before -> after", b);
		} else {
			// Filled by forward_to_camera() after its read-back; a negative value means that no
			// brightness was read back from the camera.
			const int cam = controls().camera_brightness.load();
			line("camera brightness control",
			     cam >= 0 ? std::to_string(cam) : std::string("not changed"));
		}
	}
	for (const std::string &p : report.snapshots)
		line("snapshot", p);
	if (!log.empty())
		line("library log", log);
	const std::string summary = o.out + "/" + o.name + "-summary.txt";
	write_summary(summary, s);
	printf("\n%s(summary saved as %s)\n", s.c_str(), summary.c_str());

	// The checks below run only while the result is still 0, so the first one that fails gives the
	// reason. A stream that ended well can still fail for want of a snapshot, for bad frames or
	// for a brightness change that did not show.
	rc = report.ok ? 0 : 1;
	if (rc == 0 && report.snapshots.empty()) {
		fprintf(g_err, "tavrix-demo: error: no snapshot could be written\n");
		rc = 1;
	}
	if (rc == 0 && report.bad_frames) {
		fprintf(g_err, "tavrix-demo: error: %llu frames were not what was committed\n",
			static_cast<unsigned long long>(report.bad_frames));
		rc = 1;
	}
	// An interrupted run may end before the host changed anything.
	if (rc == 0 && pattern && o.brightness >= 0 && !brightness_visible &&
	    (report.brightness_set || !g_interrupted.load())) {
		fprintf(g_err,
			"tavrix-demo: error: the brightness change did not reach the host\n");
		rc = 1;
	}
	if (rc != 0) {
		fprintf(g_err, "tavrix-demo: %s\n",
			report.ok ? "checks failed" : ("error: " + report.error).c_str());
		show_log_errors(log);
	}
	return rc;
}

// The webcam on the virtual platform, exported over USB/IP: Linux's vhci_hcd and uvcvideo
// become its host, and any webcam application its client.
int run_usbip(const Options &o, const std::string &log)
{
	VirtualBench bench;
	std::string error;
	if (!bench.setup(demo_function(), "", o.fps, &error)) {
		fprintf(g_err, "tavrix-demo: error: %s\n", error.c_str());
		return 1;
	}
	print_left_out(demo_function());
	vp::UvcFunctionInfo fn;
	// The USB/IP server needs the function's description, so it is read back from the tree that
	// setup() has just built.
	if (!vp::read_uvc_function(bench.function_dir(), &fn, &error)) {
		fprintf(g_err, "tavrix-demo: error: %s\n", error.c_str());
		return 1;
	}
	// Every detach is a host disconnect; the next attach needs a new connection cycle.
	tavrix_fixed_function(1);
	// The feeder is declared before the Handle, so on an early return the source is destroyed
	// first; on the normal way both are stopped explicitly below.
	PatternFeeder feeder;
	Handle h;
	if (!start_library(o, "", &h, log, "(see the log lines below)")) {
		// The setting is not tied to the handle, so a failed start has to take it back.
		tavrix_fixed_function(0);
		return 1;
	}
	feeder.start(h.src);
	vp::usbip::Server::Options so;
	so.port = static_cast<uint16_t>(o.usbip_port);
	vp::usbip::Server server(bench.gadget(), fn, so);
	// A negative result is an errno value with its sign turned, hence the strerror(-r) below. The
	// library is already running by now, so a failure still goes through the full shutdown.
	const int r = server.start();
	if (r < 0) {
		fprintf(g_err, "tavrix-demo: error: cannot listen on 127.0.0.1:%u: %s\n",
			o.usbip_port, strerror(-r));
	} else {
		printf("tavrix-demo: USB/IP server on 127.0.0.1:%u, bus id 1-1. Attach it with\n"
		       "  sudo modprobe vhci-hcd\n"
		       "  sudo usbip --tcp-port %u attach -r 127.0.0.1 -b 1-1\n"
		       "then open the new /dev/video node with any webcam application; "
		       "'sudo usbip detach -p 0' unplugs it, Ctrl-C ends the demo\n",
		       o.usbip_port, o.usbip_port);
		fflush(stdout);
		const auto start = std::chrono::steady_clock::now();
		// start_library() has registered the controls for this device. The loop registers them
		// again when a different one appears; a null between two cycles is passed over and the old
		// pointer kept for the comparison.
		struct uvc_device *device = current_device(h.src);
		bool attached = false;
		while (!g_interrupted.load()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			struct uvc_device *now_device = current_device(h.src);
			if (now_device && now_device != device) {
				device = now_device;
				register_controls(h.src);
			}
			// Prints only when the state flips, not on each 200 ms poll.
			if (server.attached() != attached) {
				attached = !attached;
				printf("tavrix-demo: host %s\n",
				       attached ? "attached"
						: ("gone: " + server.last_end()).c_str());
				fflush(stdout);
			}
			const double elapsed = std::chrono::duration<double>(
						       std::chrono::steady_clock::now() - start)
						       .count();
			if (o.seconds_given && o.seconds > 0 && elapsed >= o.seconds)
				break;
		}
		// The server goes first, so that no host is being served while the worker behind it is
		// stopped.
		server.stop();
	}
	// Turned off before the stop so that the disconnect does not open another connection cycle.
	// Then 1 asks the worker to stop and 0 joins it.
	tavrix_fixed_function(0);
	tavrix_wait_complete(h.src, 1);
	tavrix_wait_complete(h.src, 0);
	h.running = false;
	feeder.stop();
	printf("tavrix-demo: %d attach(es), %llu frames sent over USB/IP, %llu submitted\n",
	       server.sessions(), static_cast<unsigned long long>(server.frames_sent()),
	       static_cast<unsigned long long>(feeder.submitted()));
	const EncoderStats &es = encoder_stats();
	if (const uint64_t n = es.frames.load())
		printf("tavrix-demo: %llu frames encoded (%llu failed, %llu keyframes), %.0f us of "
		       "encoder CPU per frame\n",
		       static_cast<unsigned long long>(n),
		       static_cast<unsigned long long>(es.failures.load()),
		       static_cast<unsigned long long>(es.keyframes.load()),
		       double(es.cpu_ns.load()) / 1000.0 / double(n));
	return r < 0 ? 1 : 0;
}

#endif // TAVRIX_DEMO_VIRTUAL

// Serves a board's own gadget. The controller and the camera node are checked first, because a
// plain message about them helps more than the library's failure would. After that the loop only
// watches the worker, renews the controls for each new device and prints the state, as the real
// host decides when to stream and in which format.
int run_real(const Options &o, const std::string &log)
{
	if (!any("/sys/class/udc/*")) {
		fprintf(g_err,
			"tavrix-demo: error: no USB device controller in /sys/class/udc: this "
			"machine cannot be a USB webcam (run with --platform virtual)\n");
		return 1;
	}
	if (!o.camera.empty() && access(o.camera.c_str(), R_OK | W_OK) != 0) {
		fprintf(g_err, "tavrix-demo: error: camera node %s: %s\n", o.camera.c_str(),
			strerror(errno));
		return 1;
	}
	printf("tavrix-demo: real gadget, source: %s\n",
	       o.camera.empty() ? ("test pattern drawn in " + o.pattern_format).c_str()
				: o.camera.c_str());
	printf("tavrix-demo: the host chooses the format; Ctrl-C ends the demo\n");
	fflush(stdout);
	// A board's host comes and goes: every disconnect starts a new connection cycle, whose
	// new device needs the control callbacks again.
	tavrix_fixed_function(1);
	PatternFeeder feeder;
	Handle h;
	if (!start_library(o, o.camera, &h, log,
			   "Is a UVC function set up and bound? (sudo scripts/gadget-setup.sh up)"))
		return 1;
	if (o.camera.empty())
		feeder.start(h.src);
	const bool tty = isatty(STDOUT_FILENO);
	const auto start = std::chrono::steady_clock::now();
	uint64_t last_count = 0;
	auto last = start;
	struct uvc_device *device = current_device(h.src);
	while (!g_interrupted.load()) {
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		// The worker changes this state from its own thread, so it is read atomically; any value
		// but running ends the loop.
		const int32_t state = __atomic_load_n(&h.src->state, __ATOMIC_ACQUIRE);
		if (state != TAVRIX_STATE_RUNNING) {
			fprintf(g_err,
				"\ntavrix-demo: error: the library's worker stopped (state %d)\n",
				state);
			show_log_errors(log);
			break;
		}
		struct uvc_device *now_device = current_device(h.src);
		if (now_device && now_device != device) {
			device = now_device;
			if (register_controls(h.src) != 0)
				fprintf(g_err, "\ntavrix-demo: the control callbacks could not be "
					       "registered for the new connection\n");
		}
		const auto now = std::chrono::steady_clock::now();
		const double elapsed = std::chrono::duration<double>(now - start).count();
		// Only the feeder counts frames, so with a camera both the count and the rate stay 0.
		const uint64_t n = o.camera.empty() ? feeder.submitted() : 0;
		// The rate since the last refresh, not since the start: 15 new frames in 0.5 s show as
		// 30.0.
		const double fps =
			double(n - last_count) / std::chrono::duration<double>(now - last).count();
		last_count = n;
		last = now;
		printf("%s[%5.1fs] host %s  frames submitted %6llu  fps %5.1f%s", tty ? "\r" : "",
		       elapsed, uvc_get_stream_on(h.src) ? "streaming" : "idle     ",
		       static_cast<unsigned long long>(n), fps, tty ? "   " : "\n");
		fflush(stdout);
		if (o.seconds > 0 && elapsed >= o.seconds)
			break;
	}
	tavrix_fixed_function(0);
	printf("\n");
	// The same order as in the other sessions: ask the worker to stop, join it, then stop the
	// feeder, which may be waiting inside an export until the stream is gone.
	tavrix_wait_complete(h.src, 1);
	const int disconnected = tavrix_wait_complete(h.src, 0);
	h.running = false;
	feeder.stop();
	printf("tavrix-demo: %llu frames submitted%s; control writes from the host: %u\n",
	       static_cast<unsigned long long>(feeder.submitted()),
	       disconnected ? ", the host disconnected" : "", controls().writes.load());
	return 0;
}

} // namespace

// Exit codes: 0 for success or help, 1 for a failed run, 2 for options that cannot be met, and 3
// when the watchdog gives up.
int main(int argc, char **argv)
{
	Options o;
	const int p = parse(argc, argv, &o);
	if (p)
		return p == 1 ? 0 : 2;
	// Has to come before redirect_log(), which builds the log's path from it. The defaults give
	// "yuyv-640x480".
	if (o.name.empty())
		o.name = o.format + "-" + std::to_string(o.width) + "x" + std::to_string(o.height);
	if (!make_dirs(o.out)) {
		fprintf(g_err, "tavrix-demo: error: cannot create %s: %s\n", o.out.c_str(),
			strerror(errno));
		return 1;
	}
	// The empty braces zero the structure: no flags and no extra blocked signals. Without
	// SA_RESTART a blocking call may return early when Ctrl-C arrives.
	struct sigaction sa {
	};
	sa.sa_handler = [](int) { g_interrupted.store(true); };
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	std::string platform = o.platform;
#if !TAVRIX_DEMO_VIRTUAL
	// A production build: the board's gadget or nothing.
	if (platform == "virtual" || o.usbip_port) {
		fprintf(g_err,
			"tavrix-demo: error: this tavrix-demo was built without the virtual "
			"platform (TAVRIX_VIRTUAL_MODES=OFF): it serves a board's USB gadget "
			"only (--platform real)\n");
		return 2;
	}
	const std::string log = redirect_log(o);
	// With --seconds 0 the run has no planned end, so the limit becomes 1e9 seconds, over 30
	// years.
	start_watchdog(o.seconds > 0 ? o.seconds + 30 : 1e9);
	return run_real(o, log);
#else
	if (o.usbip_port) {
		if (platform == "real") {
			fprintf(g_err,
				"tavrix-demo: --usbip exports the virtual platform's gadget; "
				"it does not go with --platform real\n");
			return 2;
		}
		platform = "virtual";
	}
	if (platform == "auto") {
		// Real needs both a controller and a UVC function in configfs; a controller alone could
		// not serve as a webcam.
		platform = any("/sys/class/udc/*") &&
					   any("/sys/kernel/config/usb_gadget/*/functions/uvc.*")
				   ? "real"
				   : "virtual";
		if (platform == "virtual")
			printf("tavrix-demo: no USB device controller with a UVC function here: "
			       "running on the virtual platform\n");
	}
	// Comes after the option checks, so their messages still go straight to the terminal and a
	// refused command line does not truncate an older log.
	const std::string log = redirect_log(o);
	if (platform == "real") {
		start_watchdog(o.seconds > 0 ? o.seconds + 30 : 1e9);
		return run_real(o, log);
	}
	if (o.usbip_port) {
		// Without an explicit --seconds the export runs until Ctrl-C, so there is no end to
		// measure a watchdog from.
		if (o.seconds_given && o.seconds > 0)
			start_watchdog(o.seconds + 30);
		return run_usbip(o, log);
	}
	// The 30 seconds on top cover set-up, snapshots and shutdown. With --seconds 0 the host still
	// streams for 5, which leaves about 25 for the rest.
	start_watchdog(o.seconds + 30);
	return run_virtual(o, log);
#endif
}
