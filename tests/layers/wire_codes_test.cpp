// The link engine and the decoder (with the simulator) each define the wire's header size
// and transaction codes; every value both define must be the same, or the simulator and its
// traces would speak another protocol than the module. Checked when this file compiles.
#include "mlc/wire.h"
#include "wire_codes.h"

namespace tavmux::test {
namespace {

static_assert(wire::kHeaderSize == decode::kHeaderSize);
static_assert(wire::kReplyBit == decode::kReplyBit);

struct CodePair {
  uint8_t engine;
  uint8_t decoder;
};
constexpr CodePair kCodes[] = {
    {wire::kInit, decode::kInit},
    {wire::kOpenChannel, decode::kOpenChannel},
    {wire::kCloseChannel, decode::kCloseChannel},
    {wire::kCredit, decode::kCredit},
    {wire::kCreditRequest, decode::kCreditRequest},
    {wire::kDebit, decode::kDebit},
    {wire::kDebitRequest, decode::kDebitRequest},
    {wire::kConfigSocket, decode::kConfigSocket},
    {wire::kExit, decode::kExit},
    {wire::kError, decode::kError},
};

constexpr bool CodesAgree() {
  for (const CodePair& pair : kCodes) {
    if (pair.engine != pair.decoder) return false;
  }
  return true;
}
static_assert(CodesAgree(), "a transaction code differs between mlc/wire.h and wire_codes.h");

}  // namespace
}  // namespace tavmux::test
