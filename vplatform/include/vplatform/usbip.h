// SPDX-License-Identifier: MIT
// A USB/IP server (protocol 1.1.1, as Linux's vhci_hcd and the usbip tools speak it) that
// exports the virtual UVC gadget as a high-speed USB device, so that a real Linux host
// (vhci_hcd + uvcvideo) and its applications become the gadget's USB host.
//
//   vp::UvcFunctionInfo fn;  read_uvc_function(tree.function_dir("uvc.0"), &fn, &error);
//   auto gadget = std::make_shared<vp::UvcGadget>(vp::gadget_config(fn));
//   vp::usbip::Server server(gadget, fn);
//   server.start();                 // 127.0.0.1:3240, bus id "1-1"
//   $ usbip --tcp-port 3240 attach -r 127.0.0.1 -b 1-1
//
// The server is one more host of the gadget model (vp::UsbHost): the host's control
// transfers are answered from the descriptors (GET_DESCRIPTOR) or handed to the gadget
// (standard requests the kernel's composite layer handles, and class requests, which reach
// the application as SETUP/DATA events and are answered by its UVCIOC_SEND_RESPONSE; a
// SET_INTERFACE on the streaming interface completes only after its VIDIOC_STREAMON).
// Isochronous IN URBs are held until the application has queued a frame, then filled with
// UVC payloads (2-byte header, FID flipped per frame, EOF on the frame's last payload); the
// URB where a frame ends is padded with zero-length packets and the next frame starts in a
// fresh URB. A URB comes back when a real bus would have carried it: one packet per service
// interval (2^(bInterval-1) microframes of 125 us), URBs back to back (IsoSchedule), so a
// mode needs no more bandwidth here than on a cable. Interrupt IN URBs of the status
// endpoint (where the function has one) are held until unlinked: the kernel's function never
// sends a status packet. CMD_UNLINK is answered at once.
//
// The connection ends (the host sees the device unplugged) when the peer closes it, on a
// framing error, when the application gives up the gadget's SETUP subscription (its pull-up
// goes off), or on stop(). The gadget then sees a host disconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vplatform/usb_function.h"
#include "vplatform/uvc_gadget.h"

namespace vp::usbip
{

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005;
constexpr uint16_t kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003;
constexpr uint16_t kOpRepImport = 0x0003;
constexpr uint32_t kOpStatusOk = 0;
constexpr uint32_t kOpStatusNa = 1;
constexpr uint32_t kOpStatusBusy = 2;

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;

constexpr uint32_t kDirOut = 0;
constexpr uint32_t kDirIn = 1;

constexpr size_t kOpCommonSize = 8;
constexpr size_t kHeaderSize = 48;
constexpr size_t kIsoDescriptorSize = 16;
constexpr size_t kDeviceRecordSize = 312;

// Bounds on what a peer may announce; beyond them the connection is dropped.
constexpr uint32_t kMaxTransferLength = 1u << 20;
constexpr int32_t kMaxIsoPackets = 1024;

// One 48-byte URB PDU header, all fields in host order. Which members a command uses:
//   CMD_SUBMIT  transfer_flags, length (transfer_buffer_length), start_frame,
//               number_of_packets, interval, setup
//   RET_SUBMIT  status, length (actual_length), start_frame, number_of_packets, error_count
//   CMD_UNLINK  unlink_seqnum
//   RET_UNLINK  status
struct Header {
	uint32_t command = 0;
	uint32_t seqnum = 0;
	uint32_t devid = 0;
	uint32_t direction = 0;
	uint32_t ep = 0;
	uint32_t transfer_flags = 0;
	int32_t status = 0;
	uint32_t unlink_seqnum = 0;
	uint32_t length = 0;
	int32_t start_frame = 0;
	int32_t number_of_packets = 0;
	int32_t interval = 0;
	int32_t error_count = 0;
	uint8_t setup[8] = {};
};

void encode_header(const Header &h, uint8_t out[kHeaderSize]);
Header decode_header(const uint8_t in[kHeaderSize]);

struct IsoPacket {
	uint32_t offset = 0;
	uint32_t length = 0;
	uint32_t actual_length = 0;
	int32_t status = 0;
};

void encode_iso(const IsoPacket &p, uint8_t out[kIsoDescriptorSize]);
IsoPacket decode_iso(const uint8_t in[kIsoDescriptorSize]);

// The packed usbip_usb_device record of OP_REP_DEVLIST and OP_REP_IMPORT.
struct DeviceRecord {
	std::string path;
	std::string busid;
	uint32_t busnum = 1;
	uint32_t devnum = 2;
	uint32_t speed = 3; // USB_SPEED_HIGH
	uint16_t vendor = 0;
	uint16_t product = 0;
	uint16_t bcd_device = 0;
	uint8_t device_class = 0;
	uint8_t device_subclass = 0;
	uint8_t device_protocol = 0;
	uint8_t configuration_value = 1;
	uint8_t num_configurations = 1;
	uint8_t num_interfaces = 0;
};

std::vector<uint8_t> encode_device_record(const DeviceRecord &d);
// The record of the device the descriptors describe, on bus `busid` ("1-1").
DeviceRecord device_record(const UsbDescriptors &desc, const std::string &busid);

// Cuts frames into isochronous IN packets of UVC payloads.
class Payloader
{
public:
	// The frame the next URB starts with.
	void start_frame(std::vector<uint8_t> frame);
	bool has_frame() const { return active_; }
	// Drops the frame in progress (the host stopped streaming). FID is kept, as the
	// kernel's function keeps it across streams.
	void drop_frame() { active_ = false; }
	uint8_t fid() const { return fid_; }

	// Fills the packets of one URB whose buffer holds `buffer_length` bytes: every packet
	// gets at most min(its length, `max_packet`) bytes, header included, and all of them
	// together at most `buffer_length` (packets may overlap); a packet that lies outside
	// the buffer or cannot hold a header carries nothing. Packed data (no gaps) is appended
	// to `data`, and each packet's actual_length and status are set.
	// True when the frame's last payload (EOF) went into this URB: the remaining packets
	// are empty and FID flips.
	bool fill(std::vector<IsoPacket> &packets, uint32_t buffer_length, uint32_t max_packet,
		  std::vector<uint8_t> &data);

private:
	std::vector<uint8_t> frame_;
	size_t pos_ = 0;
	uint8_t fid_ = 0;
	bool active_ = false;
};

// The bus time of an isochronous endpoint: every packet of a URB takes one service
// interval, and a URB starts when the one before it has ended (or when it is given to the
// bus, if the bus was idle then). What a URB's packets carry does not matter: an empty
// packet takes its interval as well.
class IsoSchedule
{
public:
	using Clock = std::chrono::steady_clock;
	explicit IsoSchedule(uint8_t b_interval = 1);
	std::chrono::nanoseconds service_interval() const { return interval_; }
	// When a URB of `packets` packets that could go out from `ready` on (queued by the
	// host, its data there) has been carried.
	Clock::time_point completion(Clock::time_point ready, size_t packets) const;
	// The bus was busy until `end` (the completion of the URB that went out).
	void carried_until(Clock::time_point end) { free_ = end; }

private:
	std::chrono::nanoseconds interval_;
	Clock::time_point free_{};
};

class Server
{
public:
	struct Options {
		std::string address = "127.0.0.1";
		uint16_t port = 3240; // 0: any free port (see port())
		std::string busid = "1-1";
		UsbDeviceIdentity identity;
		// Thread-free sessions, for tests and fuzz targets: a session runs on the thread
		// that serves its connection (serve()'s caller), with no control or stream
		// thread. After each record it takes, and while the connection is idle, it
		// answers what it can without waiting: a control transfer handed to the gadget
		// is answered once the gadget has answered it, and until then the control URBs
		// behind it wait, as they would for the control thread; held isochronous URBs
		// come back at once, filled from the frame in progress or the one the gadget has
		// ready (no bus clock), and wait only while there is none.
		bool inline_session = false;
		// Inline sessions: runs on the session's thread before it looks for the
		// gadget's answer to a transfer it handed over or for a frame, so that the
		// caller's application can answer the SETUP (or queue a frame) on this thread,
		// without blocking.
		std::function<void()> pump;
	};

	Server(std::shared_ptr<UvcGadget> gadget, const UvcFunctionInfo &fn);
	Server(std::shared_ptr<UvcGadget> gadget, const UvcFunctionInfo &fn, Options options);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Listens and serves from a thread of its own. 0, or -errno of the failed socket call.
	int start();
	// Ends the connection (the gadget sees a disconnect) and the server.
	void stop();
	uint16_t port() const { return port_; }
	// Serves one accepted connection `fd` on the calling thread, as the accept loop's
	// connection threads do: its request, and the URB session after an import. Tests feed
	// a connection's bytes through it in process. The descriptor stays the caller's.
	void serve(int fd) { serve_op(fd); }

	const UsbDescriptors &descriptors() const { return desc_; }

	// Observations.
	bool attached() const;
	bool wait_attached(bool attached, std::chrono::milliseconds timeout) const;
	int sessions() const;	      // imports accepted so far
	uint64_t frames_sent() const; // frames whose EOF payload went out
	uint64_t unlinks() const;     // CMD_UNLINKs answered
	// Why the last connection ended ("peer closed", "framing: ...", "pull-up off", "stop").
	std::string last_end() const;

private:
	struct Session;
	void accept_loop();
	void serve_op(int fd);
	void run_session(int fd);

	std::shared_ptr<UvcGadget> gadget_;
	UsbDescriptors desc_;
	Options options_;
	UsbHost host_;

	int listen_fd_ = -1;
	int wake_[2] = {-1, -1};
	uint16_t port_ = 0;
	std::thread accept_thread_;
	std::atomic<bool> stopping_{false};

	mutable std::mutex mutex_;
	mutable std::condition_variable cv_;
	bool attached_ = false;
	int sessions_ = 0;
	std::string last_end_;
	std::atomic<uint64_t> frames_sent_{0};
	std::atomic<uint64_t> unlinks_{0};
};

} // namespace vp::usbip
