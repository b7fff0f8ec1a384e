// One piece of server output delivered as a unit.
#pragma once

#include <cstdint>

#include "host/host_object.h"

namespace TrafficProtocoller {

class IContentItem {
 public:
  virtual ~IContentItem() = default;
  virtual int32_t GetSide() const = 0;
  virtual int32_t IsMessage() const = 0;
  // The IO to deliver.
  virtual HostObject* GetIo() const = 0;
  virtual void SetChecked(int32_t value) = 0;
  virtual int32_t IsChecked() const = 0;
};

}  // namespace TrafficProtocoller
