// A plain model of HostString: the code units, the capacity and whether
// storage exists, with the growth rule and the answers of each operation.
// A planned heap failure makes the next growth fail, as the host's fault
// injection does.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "host/traffic_records.h"

namespace fuzz {

class HostStringModel {
 public:
  // `heapFailure` is not owned: while it is true the next growth fails (and
  // clears it).
  explicit HostStringModel(bool* heapFailure) : heapFailure_(heapFailure) {}

  HostError Reserve(uint32_t count);
  HostError Clear();
  HostError AssignRange(const std::u16string& source, uint32_t position, uint32_t count);
  void Release();

  const std::u16string& Text() const { return text_; }

  // Whether `real` holds what the model says; `what` names it in the report.
  void CheckSame(const HostString& real, const char* what) const;

 private:
  bool* const heapFailure_;
  std::u16string text_;
  uint32_t capacity_ = 0;
  bool storage_ = false;
};

}  // namespace fuzz
