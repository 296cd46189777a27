/*
 * Reconciles one console's 16-position request with the shared outputs table. A free output is
 * claimed when requested, an output this console owns is updated or released, and an output owned
 * by another console only shows its on/off state in this console's network strings.
 * networkBitsChanged is set when those network strings differ from the previous call's.
 */
#include "station/station.h"

namespace {

// The one-character text at position p, or "" past the end of a short string.
std::string charAt(const std::string& text, size_t p) {
  return p < text.size() ? text.substr(p, 1) : std::string();
}

}  // namespace

void OvaRaspberryPi::BuildBitsAndBytesStrings(unsigned a) {
  OvaConsoles& console = consoles[a];
  // Kept from call to call, so that remembering the old strings allocates nothing.
  static std::string oldNetworkBytes;
  static std::string oldNetworkBits;
  // Copied before the strings are reset below, for the comparison at the end.
  oldNetworkBytes = console.networkBytes;
  oldNetworkBits = console.networkBits;

  console.assignedBytes = "****************";
  console.networkBytes = "****************";
  console.assignedBits = "0000000000000000";
  console.networkBits = "0000000000000000";

  // Outputs are indexed from 1 and their characters from 0: output 1 is position 0, output 16 is
  // position 15.
  for (size_t n = 1; n <= 16; ++n) {
    const size_t p = n - 1;
    GPIOOutput& output = outputs[n];
    // A position a short request does not reach counts as not requested.
    std::string r = charAt(console.requestedBytes, p);
    std::string b = charAt(console.requestedBits, p);
    // A 10-character request thus releases outputs 11 to 16 if this console held them.
    if (r.empty()) {
      r = codeNone;
      b = bitOff;
    } else if (b.empty()) {
      b = bitOff;
    }

    if (!output.isAssigned) {
      if (r == codeNone) continue;
      output.isAssigned = true;
      output.ownerConsole = static_cast<int32_t>(a);
      output.requestedByte = r;
      output.requestedBit = b;
      console.assignedBytes.replace(p, 1, r);
      console.assignedBits.replace(p, 1, b);
      output.isOn = b == bitOn;
    } else if (output.ownerConsole == static_cast<int32_t>(a)) {
      if (r == codeNone) {
        output.isAssigned = false;
        output.ownerConsole = 0;
        output.requestedByte = codeNone;
        output.requestedBit = bitOff;
        output.isOn = false;
        console.assignedBytes.replace(p, 1, codeNone);
        console.assignedBits.replace(p, 1, bitOff);
      } else {
        output.requestedByte = r;
        output.requestedBit = b;
        output.assignedByte = r;
        output.assignedBit = b;
        console.assignedBytes.replace(p, 1, r);
        console.assignedBits.replace(p, 1, b);
        output.isOn = b == bitOn;
      }
    } else {
      // The request of another console's output is never copied here.
      console.networkBytes.replace(p, 1, output.isOn ? codeNetOn : codeNetOff);
      console.networkBits.replace(p, 1, output.isOn ? bitOn : bitOff);
    }
  }

  networkBitsChanged =
      !(console.networkBytes == oldNetworkBytes && console.networkBits == oldNetworkBits);
}
