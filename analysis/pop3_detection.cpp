#include "analysis/pop3_detection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "analysis/keyword_table.h"
#include "protocol/ascii_text.h"

namespace pop3 {

namespace {

bool Begins(const uint8_t* scratch, std::string_view prefix) {
  return std::memcmp(scratch, prefix.data(), prefix.size()) == 0;
}

std::unique_ptr<PeekBuffer> NewPeekBuffer() {
  return std::unique_ptr<PeekBuffer>(new (std::nothrow) PeekBuffer(Pop3Detection::kPeekLimit));
}

}  // namespace

Pop3Detection::Pop3Detection(IResponseReset* owner) : owner_(owner) {}

bool Pop3Detection::CreateBuffers() {
  clientPeek_ = NewPeekBuffer();
  if (!clientPeek_) {
    return false;
  }
  serverPeek_ = NewPeekBuffer();
  return serverPeek_ != nullptr;
}

int32_t Pop3Detection::IsHttpData(int32_t side, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) {
    return 0;
  }
  // Zero-filled beyond the chunk: a chunk shorter than a prefix never matches.
  uint8_t scratch[keywords::kHttpScratchSize] = {};
  std::memcpy(scratch, data, std::min(length, keywords::kHttpScratchSize));
  if (side == SIDE_CLIENT) {
    for (std::string_view method : keywords::kHttpMethods) {
      if (Begins(scratch, method)) {
        return 1;
      }
    }
    return 0;
  }
  if (side == SIDE_SERVER) {
    return Begins(scratch, keywords::kHttpResponse) ? 1 : 0;
  }
  return 0;
}

int32_t Pop3Detection::IsConfirmed(uint32_t flagWord) {
  for (uint32_t mask : keywords::kConfirmationMasks) {
    // Extra bits do no harm: "UIDL" and "+OK" give 0x2400, which completes the ninth mask whatever
    // else was seen.
    if ((flagWord & mask) == mask) {
      return 1;
    }
  }
  return 0;
}

void Pop3Detection::ScanClientLines(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = data[i];
    if (byte == '\n') {
      if (!lineHeadMatched_ && lineHeadLength_ != 0) {
        flagWord_ |= kKeywordTable.Match(KeywordTable::Column::kClient, lineHead_, lineHeadLength_);
      }
      lineHeadLength_ = 0;
      lineHeadMatched_ = false;
      continue;
    }
    if (lineHeadMatched_) {
      continue;
    }
    lineHead_[lineHeadLength_++] = pop3::ascii::Upper(byte);
    if (lineHeadLength_ == kLineHead) {
      flagWord_ |= kKeywordTable.Match(KeywordTable::Column::kClient, lineHead_, lineHeadLength_);
      lineHeadMatched_ = true;
    }
  }
}

uint32_t Pop3Detection::ScanKeywords(PeekBuffer* buffer, bool clientColumn) {
  uint8_t* content = buffer->GetData();
  const uint32_t length = buffer->GetLength();
  if (content == nullptr) {
    return 0;  // its storage could never be allocated
  }
  for (uint32_t i = 0; i < length; ++i) {
    content[i] = pop3::ascii::Upper(content[i]);
  }
  const uint32_t bit = kKeywordTable.Match(
      clientColumn ? KeywordTable::Column::kClient : KeywordTable::Column::kServer, content,
      length);
  flagWord_ |= bit;
  return bit;
}

int32_t Pop3Detection::Detect(HostError errorState, int32_t side, const uint8_t* data,
                              uint32_t length) {
  if (HostFailed(errorState) || data == nullptr || length == 0 ||
      IsHttpData(side, data, length) != 0) {
    return VERDICT_NOT_RECOGNISED;
  }
  if (!clientPeek_ || !serverPeek_) {
    return VERDICT_NOT_RECOGNISED;  // CreateBuffers failed or was not called
  }
  const uint32_t n = std::min(length, kPeekLimit);

  if (side == SIDE_CLIENT) {
    serverPeek_->Consume(0);
    clientPeek_->Append(data, n);
    // Takes the full length, not n, so that commands beyond the first 16 bytes are seen.
    ScanClientLines(data, length);
    bool retrieving = false;
    {
      PeekBufferLock hold(clientPeek_.get());
      const uint32_t bit = ScanKeywords(clientPeek_.get(), true);
      if (IsConfirmed(flagWord_) != 0) {
        verdict_ = VERDICT_POP3;
      }
      // The bit comes from the start of the run, so a RETR behind another command adds its flag
      // but does not start retrieving.
      retrieving = (verdict_ == VERDICT_POP3 && bit == keywords::kRetr);
    }
    // Runs outside the lock, so the owner is not called while it is held. Emptying the buffer
    // keeps the next client chunk from matching the same RETR and resetting the response again.
    if (retrieving) {
      // The coming server response is collected from its start.
      if (owner_ != nullptr) {
        owner_->ResetResponse();
      }
      verdict_ = VERDICT_POP3_RETRIEVING;
      clientPeek_->Consume(0);
    }
    return verdict_;
  }

  if (side == SIDE_SERVER) {
    serverPeek_->Append(data, n);
    {
      PeekBufferLock hold(serverPeek_.get());
      ScanKeywords(serverPeek_.get(), false);
      if (IsConfirmed(flagWord_) != 0) {
        verdict_ = VERDICT_POP3;
      }
    }
    // Ends the client's run: its next chunk is matched as a new start.
    clientPeek_->Consume(0);
    return verdict_;
  }

  return verdict_;
}

}  // namespace pop3
