// SPDX-License-Identifier: MIT
// What the two USB/IP targets share: the gadget and its server set up once per process,
// the application on the gadget's node (what it does is the input's mode), the checks on
// the server's replies, and the seed corpus.
//
// The mode is the status word of the input's request header, which the server does not
// read (its last byte, bit by bit):
//   1  streams small frames from two MMAP buffers when the host selects the streaming
//      alternate setting (VIDIOC_STREAMON), so that isochronous URBs come back full;
//      otherwise that SET_INTERFACE waits, and the control URBs behind it, until the
//      host unlinks it or hangs up
//   2  stalls every SETUP; otherwise answers it at once (reads with zeros, writes by
//      taking the data stage)
//   4  leaves SETUPs unanswered (the host's transfer waits, as above)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vplatform/usbip.h"

namespace fuzz::usbip
{

constexpr uint8_t kModeStream = 1, kModeStall = 2, kModeSilent = 4;

// The virtual platform, a UVC function and its node held open by the application
// (subscribed to every event, so the pull-up is on), and a server over it with `options`
// (its pump, if any, is left as given).
vp::usbip::Server &setup(vp::usbip::Server::Options options);

// The input's mode.
uint8_t mode_of(const uint8_t *data, size_t size);
// The application, one pass in `mode`: takes every pending event without blocking,
// answers SETUPs, and queues again the buffers the host has read. Calls from several
// threads go one after another.
void application(uint8_t mode);
// Waits up to `ms` milliseconds for the gadget's node to have an event or a buffer back.
void wait_node(int ms);

// A piece of the client's bytes: its request, each record, and what follows the last
// whole one. A host waits for the answer to a request and to a control transfer before it
// sends more (`waits`).
struct Chunk {
	size_t offset, length;
	bool waits;
};
std::vector<Chunk> split(const uint8_t *client, size_t n);

// A socket pair for one connection, the server's end first, whose buffers hold a whole
// input and the replies to it.
void connection(int sv[2]);
// Writes the whole input into `fd` (a socket big enough to hold it).
void send_all(int fd, const uint8_t *data, size_t size);
// Checks the server's replies `r` against the client's bytes: they parse as a stream of
// whole records; every RET_SUBMIT answers an URB the client submitted, once, with no more
// data than it asked for (isochronous packets add up to the reply's length); every
// RET_UNLINK answers a CMD_UNLINK.
void check_replies(const std::vector<uint8_t> &replies, const uint8_t *client, size_t n);
// Whether every URB and unlink of the client's bytes has an answer in `replies`, as far
// as a reply stream parses (false while any is outstanding).
bool all_answered(const std::vector<uint8_t> &replies, const uint8_t *client, size_t n);

std::vector<std::vector<uint8_t>> seeds();

} // namespace fuzz::usbip
