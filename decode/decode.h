// The MLC packet decoder shared by everything that shows a link's packets: the simulator's
// trace, the port daemon's trace and `tavmux trace`. It knows the wire format only, nothing
// of either side's engine, and describes a packet in one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavmux::decode {

// One line for a packet of n bytes (header and payload as far as they are given); a packet
// cut short or with a length field that disagrees with n says so.
std::string DescribePacket(const uint8_t* bytes, size_t n);
// "0a 1b ..." for n bytes.
std::string Hex(const uint8_t* bytes, size_t n);

// Cuts one direction of an MLC byte stream into packets by their length fields, for a trace
// of a link seen only as bytes. A length below the header size cannot be followed: what is
// pending is handed out as it is and the stream starts afresh.
struct PacketStream {
  std::vector<uint8_t> pending;
};
// Appends the bytes and moves every whole packet (or unfollowable remainder) to *packets.
void SplitPackets(PacketStream& stream, const uint8_t* bytes, size_t n,
                  std::vector<std::vector<uint8_t>>* packets);

// Writes the line and a newline to fd, all of it (a trace line is never cut by a short write).
void WriteLine(int fd, const std::string& line);

}  // namespace tavmux::decode
