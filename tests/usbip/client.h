// SPDX-License-Identifier: MIT
// The host side of a USB/IP connection as vhci_hcd speaks it, for tests: the OP_* requests of
// the usbip tool, then URB PDUs with replies matched by sequence number.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vplatform/usbip.h"

namespace usbip_test
{

using namespace std::chrono_literals;

struct Reply {
	vp::usbip::Header h;
	std::vector<uint8_t> data;
	std::vector<vp::usbip::IsoPacket> packets;
};

class Client
{
public:
	Client() = default;
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	bool connect(uint16_t port);
	void close();
	// OP_REQ_DEVLIST: the reply's body after op_common; nullopt when the server hung up.
	std::optional<std::vector<uint8_t>> devlist(uint32_t *status = nullptr);
	// OP_REQ_IMPORT: the reply's status; the device record when it is 0.
	uint32_t import(const std::string &busid, std::vector<uint8_t> *record = nullptr);

	// CMD_SUBMIT on endpoint 0; the sequence number.
	uint32_t submit_control(uint8_t request_type, uint8_t request, uint16_t value,
				uint16_t index, uint16_t length,
				const std::vector<uint8_t> &out = {});
	// CMD_SUBMIT of an isochronous IN URB: `packets` packets of `psize` bytes.
	uint32_t submit_iso(int packets, uint32_t psize, uint32_t ep = 1);
	// CMD_SUBMIT of an interrupt IN URB of `length` bytes on endpoint `ep`.
	uint32_t submit_interrupt(uint32_t ep, uint32_t length);
	uint32_t unlink(uint32_t seqnum);
	void send_raw(const std::vector<uint8_t> &bytes);

	// The reply to `seqnum` (RET_SUBMIT or RET_UNLINK); others that arrive first are kept.
	std::optional<Reply> wait(uint32_t seqnum, std::chrono::milliseconds timeout = 5000ms);
	// submit_control + wait.
	std::optional<Reply> control(uint8_t request_type, uint8_t request, uint16_t value,
				     uint16_t index, uint16_t length,
				     const std::vector<uint8_t> &out = {},
				     std::chrono::milliseconds timeout = 5000ms);
	// True when the server closed the connection within `timeout`.
	bool wait_closed(std::chrono::milliseconds timeout = 5000ms);
	// Sequence numbers of every RET_SUBMIT received so far.
	const std::vector<uint32_t> &returned() const { return returned_; }

private:
	// The header of an IN submit on `ep`, its direction recorded.
	vp::usbip::Header in_submit(uint32_t ep, uint32_t length, int32_t interval);
	bool read_one(std::chrono::milliseconds timeout);
	bool read_full(void *buf, size_t n);

	int fd_ = -1;
	uint32_t next_seq_ = 1;
	std::map<uint32_t, Reply> replies_;
	std::map<uint32_t, bool> in_; // direction of every submitted URB
	std::vector<uint32_t> returned_;
	bool eof_ = false;
};

} // namespace usbip_test
