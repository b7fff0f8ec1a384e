#include "fuzz/proxy_header_model.h"

#include <string_view>
#include <vector>

namespace fuzz {
namespace {

using State = ProxyHeaderModel::State;

constexpr std::string_view kV1Start = "PROXY ";
constexpr size_t kV1Longest = 107;
constexpr uint8_t kSignature[12] = {'\r', '\n', '\r', '\n', 0,   '\r',
                                    '\n', 'Q',  'U',  'I',  'T', '\n'};
constexpr size_t kFixed = 16;
constexpr size_t kLongestPayload = 4096 - kFixed;

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + 1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0 to 65535 in decimal, no leading zeros.
bool ParsePort(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xffff) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// The 16-bit groups of one side of an IPv6 address ("" holds none); the
// last group may be an IPv4 address when `mayEndInIpv4`.
bool Ipv6Groups(const std::string& side, bool mayEndInIpv4, std::vector<uint16_t>* groups) {
  if (side.empty()) return true;
  const std::vector<std::string> parts = Split(side, ':');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.find('.') != std::string::npos) {
      std::array<uint8_t, 16> v4{};
      if (!mayEndInIpv4 || i + 1 != parts.size() || !ParseIpv4Text(part, &v4)) return false;
      groups->push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      groups->push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      continue;
    }
    if (part.empty() || part.size() > 4) return false;
    uint16_t value = 0;
    for (const char c : part) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = static_cast<uint16_t>(value << 4 | digit);
    }
    groups->push_back(value);
  }
  return true;
}

ProxyHeaderModel Incomplete() { return {}; }

ProxyHeaderModel Invalid() {
  ProxyHeaderModel model;
  model.state = State::kInvalid;
  return model;
}

ProxyHeaderModel ReadV1(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < kV1Start.size(); ++i) {
    if (i == length) return Incomplete();
    if (data[i] != static_cast<uint8_t>(kV1Start[i])) return Invalid();
  }
  // The line's end: the first LF, which a CR must come right before; no
  // other CR, and no LF later than the longest line allows.
  size_t end = 0;
  for (size_t i = kV1Start.size(); i < length; ++i) {
    if (i >= kV1Longest) return Invalid();
    if (data[i] == '\n') {
      if (data[i - 1] != '\r') return Invalid();
      end = i + 1;
      break;
    }
    if (data[i - 1] == '\r' && i - 1 >= kV1Start.size()) return Invalid();
  }
  if (end == 0) {
    // A CR in the last place a line may have one leaves no room for the LF.
    return length >= kV1Longest ? Invalid() : Incomplete();
  }
  const std::string_view line(reinterpret_cast<const char*>(data) + kV1Start.size(),
                              end - kV1Start.size() - 2);
  const std::vector<std::string> words = Split(line, ' ');
  ProxyHeaderModel model;
  model.version = 1;
  model.length = end;
  if (words[0] == "UNKNOWN") {
    model.state = State::kComplete;
    return model;
  }
  if ((words[0] != "TCP4" && words[0] != "TCP6") || words.size() != 5) return Invalid();
  model.ipv6 = words[0] == "TCP6";
  const auto parse = model.ipv6 ? ParseIpv6Text : ParseIpv4Text;
  if (!parse(words[1], &model.source) || !parse(words[2], &model.destination) ||
      !ParsePort(words[3], &model.sourcePort) || !ParsePort(words[4], &model.destinationPort)) {
    return Invalid();
  }
  model.hasAddresses = true;
  model.state = State::kComplete;
  return model;
}

ProxyHeaderModel ReadV2(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < sizeof kSignature; ++i) {
    if (i == length) return Incomplete();
    if (data[i] != kSignature[i]) return Invalid();
  }
  if (length <= 12) return Incomplete();
  const uint8_t command = data[12] & 0x0f;
  if (data[12] >> 4 != 2 || command > 1) return Invalid();
  const bool proxy = command == 1;
  if (length <= 13) return Incomplete();
  const uint8_t family = data[13];
  size_t block = 0;
  bool tlvs = true;
  if (proxy) {
    switch (family) {
      case 0x00:
        tlvs = false;
        break;
      case 0x11:
        block = 12;
        break;
      case 0x21:
        block = 36;
        break;
      case 0x31:
      case 0x32:
        block = 216;
        break;
      default:
        return Invalid();  // the datagram families among them
    }
  } else {
    tlvs = false;
  }
  if (length < kFixed) return Incomplete();
  const size_t payload = size_t{data[14]} << 8 | data[15];
  if (payload > kLongestPayload || payload < block) return Invalid();
  const size_t total = kFixed + payload;
  if (length < total) return Incomplete();
  if (tlvs) {
    size_t at = kFixed + block;
    while (at < total) {
      if (total - at < 3) return Invalid();
      const size_t value = size_t{data[at + 1]} << 8 | data[at + 2];
      at += 3 + value;
      if (at > total) return Invalid();
    }
  }
  ProxyHeaderModel model;
  model.state = State::kComplete;
  model.version = 2;
  model.length = total;
  if (proxy && (family == 0x11 || family == 0x21)) {
    model.hasAddresses = true;
    model.ipv6 = family == 0x21;
    const size_t size = model.ipv6 ? 16 : 4;
    const uint8_t* const addresses = data + kFixed;
    for (size_t i = 0; i < size; ++i) {
      model.source[i] = addresses[i];
      model.destination[i] = addresses[size + i];
    }
    const uint8_t* const ports = addresses + 2 * size;
    model.sourcePort = static_cast<uint16_t>(ports[0] << 8 | ports[1]);
    model.destinationPort = static_cast<uint16_t>(ports[2] << 8 | ports[3]);
  }
  return model;
}

std::string Ipv4Text(const std::array<uint8_t, 16>& address) {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

std::string Ipv6Text(const std::array<uint8_t, 16>& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i != 0) text += ':';
    const unsigned group = unsigned{address[2 * i]} << 8 | address[2 * i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (group >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
  }
  return text;
}

}  // namespace

bool ParseIpv4Text(const std::string& text, std::array<uint8_t, 16>* out) {
  const std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) return false;
  std::array<uint8_t, 16> address{};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (const char c : part) {
      if (!IsDigit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    address[i] = static_cast<uint8_t>(value);
  }
  *out = address;
  return true;
}

bool ParseIpv6Text(const std::string& text, std::array<uint8_t, 16>* out) {
  const size_t gap = text.find("::");
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  if (gap == std::string::npos) {
    if (!Ipv6Groups(text, true, &head) || head.size() != 8) return false;
  } else {
    if (text.find("::", gap + 1) != std::string::npos) return false;
    const std::string before = text.substr(0, gap);
    const std::string after = text.substr(gap + 2);
    // The gap stands for one group at least; an IPv4 address ends the text.
    if (!Ipv6Groups(before, false, &head) || !Ipv6Groups(after, true, &tail) ||
        head.size() + tail.size() > 7) {
      return false;
    }
  }
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  for (size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  for (size_t i = 0; i < 8; ++i) {
    (*out)[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    (*out)[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
  }
  return true;
}

ProxyHeaderModel ReadProxyHeader(const uint8_t* data, size_t length) {
  if (length == 0) return Incomplete();
  if (data[0] == 'P') return ReadV1(data, length);
  if (data[0] == kSignature[0]) return ReadV2(data, length);
  return Invalid();
}

std::string EncodeV1(const ProxyHeaderModel& header) {
  const auto text = header.ipv6 ? Ipv6Text : Ipv4Text;
  return std::string(kV1Start) + (header.ipv6 ? "TCP6 " : "TCP4 ") + text(header.source) + " " +
         text(header.destination) + " " + std::to_string(header.sourcePort) + " " +
         std::to_string(header.destinationPort) + "\r\n";
}

std::string EncodeV2Addresses(const ProxyHeaderModel& header, size_t payload) {
  std::string bytes(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  bytes += static_cast<char>(0x21);
  bytes += static_cast<char>(header.ipv6 ? 0x21 : 0x11);
  bytes += static_cast<char>(payload >> 8);
  bytes += static_cast<char>(payload & 0xff);
  const size_t size = header.ipv6 ? 16 : 4;
  bytes.append(reinterpret_cast<const char*>(header.source.data()), size);
  bytes.append(reinterpret_cast<const char*>(header.destination.data()), size);
  for (const uint16_t port : {header.sourcePort, header.destinationPort}) {
    bytes += static_cast<char>(port >> 8);
    bytes += static_cast<char>(port & 0xff);
  }
  return bytes;
}

}  // namespace fuzz
