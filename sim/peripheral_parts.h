// The peripheral's pieces that its files share: packet building, the channels' buffers,
// save files and credit, and the link's reset, faults and replies. Internal to
// sim/peripheral*.cpp; the peripheral's callers use sim.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim.h"

namespace tavmux::sim::peripheral {

constexpr uint32_t kMaxCredit = 65535;

// Packets and channels (peripheral_channels.cpp).
uint16_t Be16(const uint8_t* p);
std::vector<uint8_t> Transaction(std::initializer_list<uint8_t> payload);
std::vector<uint8_t> DataPacket(uint8_t hostSocket, uint8_t peerSocket, uint8_t credit,
                                const uint8_t* payload, size_t n);
uint8_t Hi(uint32_t v);
uint8_t Lo(uint32_t v);
std::string ChannelName(uint8_t hostSocket, uint8_t peerSocket);
void SendError(Sim& sim, Session& session, uint8_t code, const std::string& why, int64_t now);
uint32_t FreeBuffers(const Sim& sim, const Channel& channel);
int MaxPayload(uint16_t packetSize);
void CloseSaveFile(Channel& channel);
void CloseChannelState(Channel& channel);
int OpenSaveFile(Sim& sim, std::string* name);
void SendCreditCommand(Sim& sim, Session& session, Channel& channel, uint32_t amount, int64_t now);
void MaybeGrant(Sim& sim, Session& session, Channel& channel, int64_t now);
void FlushChannel(Sim& sim, Session& session, Channel& channel, int64_t now);
Channel* FirstOpenChannel(Session& session);

// The link: reset, faults and replies (peripheral_link.cpp).
void ResetLink(Sim& sim, Session& session, const std::string& why);
uint8_t Outcome(bool refused, bool ok, Result failure);
const CommandRule* FindRule(const std::vector<CommandRule>& rules, HostCommand command, int count);
std::vector<uint8_t> FaultPacket(Sim& sim, Session& session, const Fault& fault, bool* closeAfter,
                                 bool* muteAfter);
void SendFaultBytes(Sim& sim, Session& session, std::vector<uint8_t> bytes, bool closeAfter,
                    bool muteAfter, int64_t now, int delayMs);
void Reply(Sim& sim, Session& session, HostCommand command, std::vector<uint8_t> reply, int64_t now);
void FireAfterFaults(Sim& sim, Session& session, int64_t now);

}  // namespace tavmux::sim::peripheral
