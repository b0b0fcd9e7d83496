// SPDX-License-Identifier: MIT
// Control values travel little-endian on the wire; the value groups of the public records
// hold them in the CPU's byte order. One element of `size` bytes is turned around between
// the two on a big-endian CPU; on a little-endian one both are the same bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrix::uvc
{

// Wire bytes of one element, or the element of wire bytes (the same permutation).
template <std::endian Order = std::endian::native>
inline void element_to_wire(uint8_t *dst, const uint8_t *src, size_t size)
{
	if constexpr (Order == std::endian::little) {
		std::memcpy(dst, src, size);
	} else {
		for (size_t i = 0; i < size; i++)
			dst[i] = src[size - 1 - i];
	}
}

// A data stage of `length` bytes (at most `size`) into an element: the host's bytes replace
// the element's first `length` wire bytes, the rest keeps its value.
// `size` is at most 8.
template <std::endian Order = std::endian::native>
inline void element_from_wire(uint8_t *element, const uint8_t *data, size_t length, size_t size)
{
	if constexpr (Order == std::endian::little) {
		std::memcpy(element, data, length);
	} else {
		uint8_t wire[8];
		element_to_wire<Order>(wire, element, size);
		std::memcpy(wire, data, length);
		element_to_wire<Order>(element, wire, size);
	}
}

} // namespace tavrix::uvc
