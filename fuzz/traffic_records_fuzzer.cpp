// Assign, CopyTo, Reset and the HostString operations on traffic records,
// in any order: two process_msg_t, two cMCProcessParams and a host record
// of another kind based on session_t (as a detect request is). Each record
// of the input is an operation byte and its arguments; some operations run
// with the next host heap growth failing. After every operation each record
// must hold what a plain model of it holds, and at the end no host heap
// block may be left.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/fault_injector.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/host_string_model.h"
#include "fuzz/plugin_host.h"
#include "host/traffic_records.h"

namespace {

using TrafficProtocoller::cMCProcessParams;
using TrafficProtocoller::process_msg_t;
using TrafficProtocoller::session_t;

// A session_t-based record of a kind the plug-in does not build, with an
// operation table of its own (only the kind test is ever called on it).
uint32_t ForeignSerialId(const cSerializable*) { return SER_DETECT_REQUEST; }
// Accepts its own id, the session base and SER_ANY, so a non-strict Assign finds a session part
// here, but neither a process_msg_t nor a cMCProcessParams.
int32_t ForeignIsBasedOn(const cSerializable*, uint32_t id) {
  return id == SER_DETECT_REQUEST || id == SER_SESSION || id == SER_ANY ? 1 : 0;
}
// The null entries must stay uncalled. The fuzz target sees to that by taking Assign targets,
// CopyTo sources and Reset records from the first kOwnCount records only.
constexpr cSerializableOps kForeignOps = {
    ForeignSerialId, ForeignIsBasedOn, nullptr, nullptr, nullptr, nullptr,
    nullptr,         nullptr,          nullptr, nullptr, nullptr, nullptr,
};

struct ForeignRecord : session_t {
  ForeignRecord() : session_t{} {
    ops = &kForeignOps;
    // Both tags must equal what the model of this record starts with: baseTag 1 and words[0] 3.
    baseTag = 1;
    formatTag = 3;
  }
  // Frees the strings' heap blocks along with the record, before CheckNothingLeft looks for
  // leftovers.
  ~ForeignRecord() {
    text1.Release();
    text2.Release();
    text3.Release();
  }
  ForeignRecord(const ForeignRecord&) = delete;
  ForeignRecord& operator=(const ForeignRecord&) = delete;
};

enum class Kind { kProcessMsg, kMcParams, kForeign };

// What one record should hold.
struct RecordModel {
  // The three string models get the same flag, the one Records raises while an operation runs with
  // a failing heap growth.
  explicit RecordModel(Kind k, bool* heapFailure)
      : kind(k),
        strings{fuzz::HostStringModel(heapFailure), fuzz::HostStringModel(heapFailure),
                fuzz::HostStringModel(heapFailure)} {}
  Kind kind;
  // Held apart from `words`: ModelAssign and ModelReset leave it alone, so CheckAll demands that
  // Assign, CopyTo and Reset keep a record's base tag.
  uint32_t baseTag = 1;
  // Session part: formatTag, handlerContext, sessionLock, formatLevel,
  // value1, clientProcessId, value3, value4, value5, value6, value7; then
  // direction, status, data. cMCProcessParams: value1, value2, value3.
  std::array<uintptr_t, 14> words{};
  std::array<fuzz::HostStringModel, 3> strings;  // text1..3, or text alone
};

// Words 0 to 10 can come from any session_t-based source. Words 11 to 13 exist in a process_msg_t
// only and stay 0 in the model of the foreign record.
constexpr size_t kSessionWords = 11;

// The real records and their models, side by side.
class Records {
 public:
  // The order of the models must match the indices of Record(): 0 and 1 are messages, 2 and 3
  // parameters, 4 the foreign record. Words not set here start as 0, and the first CheckAll
  // compares them with the fresh records.
  Records() {
    models_.emplace_back(Kind::kProcessMsg, &heapFailure_);
    models_.emplace_back(Kind::kProcessMsg, &heapFailure_);
    models_.emplace_back(Kind::kMcParams, &heapFailure_);
    models_.emplace_back(Kind::kMcParams, &heapFailure_);
    models_.emplace_back(Kind::kForeign, &heapFailure_);
    for (size_t r : {0, 1, 4}) {
      models_[r].words[0] = 3;  // formatTag
    }
    models_[2].words[0] = static_cast<uintptr_t>(-1);  // value1
    models_[3].words[0] = static_cast<uintptr_t>(-1);
  }

  static constexpr size_t kCount = 5;
  // The foreign record has to stay last, since an index below this bound is taken to have a
  // complete operation table.
  static constexpr size_t kOwnCount = 4;  // records with the plug-in's table

  cSerializable* Record(size_t r) {
    switch (r) {
      case 0:
        return &messages_[0];
      case 1:
        return &messages_[1];
      case 2:
        return &params_[0];
      case 3:
        return &params_[1];
      default:
        return &foreign_;
    }
  }
  RecordModel& Model(size_t r) { return models_[r]; }
  size_t StringCount(size_t r) const { return models_[r].kind == Kind::kMcParams ? 1 : 3; }
  // `s` must be below StringCount(r). A cMCProcessParams has one string, so `s` is not looked at
  // there.
  HostString& String(size_t r, size_t s) {
    if (models_[r].kind == Kind::kMcParams) {
      return static_cast<cMCProcessParams*>(Record(r))->text;
    }
    session_t* const session = static_cast<session_t*>(Record(r));
    return s == 0 ? session->text1 : s == 1 ? session->text2 : session->text3;
  }

  // Sets a record's words (and base tag) from the input, in both.
  void SetWords(size_t r, fuzz::FuzzInput& input);
  // The words of a real record, in the model's order.
  std::array<uintptr_t, 14> Words(size_t r);
  void CheckAll(size_t step);

  // Arms the real heap and the models together, so that both fail in the same operation. It has to
  // run before the operation's first growth.
  void PlanHeapFailure(framework::FaultInjector& faults) {
    heapFailure_ = true;
    faults.FailNth(framework::HostOp::kHeapRealloc, 1, ERR_NO_MEMORY);
  }
  // Needed after every operation, because one that grows no string leaves the planned failure
  // armed. It would then strike in a later step, where the models no longer expect it.
  void EndOperation(framework::FaultInjector& faults) {
    heapFailure_ = false;
    faults.Clear();
  }

 private:
  bool heapFailure_ = false;
  std::array<process_msg_t, 2> messages_;
  std::array<cMCProcessParams, 2> params_;
  ForeignRecord foreign_;
  std::vector<RecordModel> models_;
};

// Writes the input to the real record first and then reads the model's words back from it, so
// conversions to the field types cannot make the two differ. Strings are not touched.
void Records::SetWords(size_t r, fuzz::FuzzInput& input) {
  RecordModel& model = models_[r];
  model.baseTag = input.Word();
  Record(r)->baseTag = model.baseTag;
  if (model.kind == Kind::kMcParams) {
    auto* const params = static_cast<cMCProcessParams*>(Record(r));
    params->value1 = static_cast<int32_t>(input.Word());
    params->value2 = input.Word();
    params->value3 = input.Word();
  } else {
    auto* const s = static_cast<session_t*>(Record(r));
    s->formatTag = input.Byte();
    // Made-up pointer values, 0x1234 becoming 0x12340 for example. They lead to no object, so the
    // operations under test may copy them but not follow them.
    s->handlerContext = reinterpret_cast<uintptr_t*>(uintptr_t{input.Word()} << 4);
    s->sessionLock = reinterpret_cast<HostObject*>(uintptr_t{input.Word()} << 4);
    s->formatLevel = input.Byte();
    s->value1 = input.Word();
    s->clientProcessId = input.Word();
    s->value3 = input.Byte();
    s->value4 = input.Byte();
    s->value5 = input.Byte();
    s->value6 = input.Byte();
    s->value7 = input.Byte();
    // The foreign record is only a session_t: without this test the cast would write past its end.
    if (model.kind == Kind::kProcessMsg) {
      auto* const m = static_cast<process_msg_t*>(Record(r));
      m->direction = input.Byte();
      m->status = input.Word();
      m->data = reinterpret_cast<HostObject*>(uintptr_t{input.Word()} << 4);
    }
  }
  model.words = Words(r);
}

std::array<uintptr_t, 14> Records::Words(size_t r) {
  std::array<uintptr_t, 14> words{};
  if (models_[r].kind == Kind::kMcParams) {
    const auto* const p = static_cast<const cMCProcessParams*>(Record(r));
    // A value1 of -1 widens to a word of all ones, which is what the Records constructor and
    // ModelReset store for it.
    words[0] = static_cast<uintptr_t>(static_cast<intptr_t>(p->value1));
    words[1] = p->value2;
    words[2] = p->value3;
    return words;
  }
  const auto* const s = static_cast<const session_t*>(Record(r));
  // Eleven values in the order RecordModel::words lists them, as kSessionWords expects. The three
  // words left out become 0.
  words = {s->formatTag,
           reinterpret_cast<uintptr_t>(s->handlerContext),
           reinterpret_cast<uintptr_t>(s->sessionLock),
           s->formatLevel,
           s->value1,
           s->clientProcessId,
           s->value3,
           s->value4,
           s->value5,
           s->value6,
           s->value7};
  if (models_[r].kind == Kind::kProcessMsg) {
    const auto* const m = static_cast<const process_msg_t*>(Record(r));
    words[11] = static_cast<uintptr_t>(static_cast<intptr_t>(m->direction));
    words[12] = m->status;
    words[13] = reinterpret_cast<uintptr_t>(m->data);
  }
  return words;
}

// Compares all five records, not just the one operated on, so a changed source or a write into a
// neighbour shows up in the step that caused it.
void Records::CheckAll(size_t step) {
  for (size_t r = 0; r < kCount; ++r) {
    FUZZ_CHECK(Record(r)->baseTag == models_[r].baseTag, "step %zu: record %zu: base tag changed",
               step, r);
    FUZZ_CHECK(Words(r) == models_[r].words, "step %zu: record %zu: other words", step, r);
    for (size_t s = 0; s < StringCount(r); ++s) {
      char what[48];
      std::snprintf(what, sizeof what, "step %zu: record %zu string %zu", step, r, s);
      models_[r].strings[s].CheckSame(String(r, s), what);
    }
  }
}

// The model of Assign(target, source, strict, testOnly).
HostError ModelAssign(RecordModel& target, const RecordModel& source, bool strict, bool testOnly) {
  // Parameters accept parameters only. The kind is judged before `testOnly`, so a test gives the
  // same refusal as the real assignment would.
  if (target.kind == Kind::kMcParams) {
    if (source.kind != Kind::kMcParams) {
      return strict ? ERR_NOT_SUPPORTED : ERR_TYPE_MISMATCH;
    }
    if (testOnly || &target == &source) {
      return ERR_OK;
    }
    // The string goes first because it is the only part that can fail: on ERR_NO_MEMORY the words
    // still hold their old values.
    if (HostFailed(
            target.strings[0].AssignRange(source.strings[0].Text(), 0, HostString::kWhole))) {
      return ERR_NO_MEMORY;
    }
    target.words[0] = source.words[0];
    target.words[1] = source.words[1];
    target.words[2] = source.words[2];
    return ERR_OK;
  }
  // Only a process_msg_t source fills the whole target. For a message target, a foreign source is
  // refused when strict and otherwise gives its session part; a parameters source gets
  // ERR_NOT_SUPPORTED when strict and ERR_TYPE_MISMATCH when not.
  const bool full = source.kind == Kind::kProcessMsg;
  if (!full && strict) {
    return ERR_NOT_SUPPORTED;
  }
  if (source.kind == Kind::kMcParams) {
    return ERR_TYPE_MISMATCH;
  }
  // Assigning a record to itself succeeds without change. Comparing addresses is enough, as both
  // references point into the same vector of models.
  if (testOnly || &target == &source) {
    return ERR_OK;
  }
  // All three strings' storage first: a failure changes nothing.
  for (size_t s = 0; s < 3; ++s) {
    if (HostFailed(
            target.strings[s].Reserve(static_cast<uint32_t>(source.strings[s].Text().size())))) {
      return ERR_NO_MEMORY;
    }
  }
  for (size_t s = 0; s < 3; ++s) {
    // The result is not looked at, because room for each text was reserved above.
    target.strings[s].AssignRange(source.strings[s].Text(), 0, HostString::kWhole);
  }
  for (size_t w = 0; w < kSessionWords; ++w) {
    target.words[w] = source.words[w];
  }
  // After a foreign source the target keeps its own direction, status and data.
  if (full) {
    for (size_t w = kSessionWords; w < target.words.size(); ++w) {
      target.words[w] = source.words[w];
    }
  }
  return ERR_OK;
}

// Brings a record back to its starting words, with -1 or 3 in the first and 0 elsewhere, and drops
// its strings. The base tag stays as it is.
void ModelReset(RecordModel& model) {
  for (fuzz::HostStringModel& string : model.strings) {
    string.Release();
  }
  model.words = {};
  if (model.kind == Kind::kMcParams) {
    model.words[0] = static_cast<uintptr_t>(-1);
  } else {
    model.words[0] = 3;
  }
}

// A source string of code units from the input (not on the host heap; it
// is only ever read).
struct InputString {
  std::u16string units;
  // The view borrows the buffer of `units`: take it once the units are complete, and never grow or
  // release it, as the host heap does not own that memory.
  HostString view() {
    return HostString{reinterpret_cast<uint16_t*>(units.data()),
                      static_cast<uint32_t>(units.size()), static_cast<uint32_t>(units.size())};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PluginHost& host = fuzz::SharedHost();
  framework::FaultInjector& faults = host.Host().Faults();
  {
    Records records;
    fuzz::FuzzInput input(data, size);
    for (size_t r = 0; r < Records::kCount; ++r) {
      // A record whose byte is even keeps its starting values, so the operations also meet fresh
      // records.
      if ((input.Byte() & 1) != 0) {
        records.SetWords(r, input);
      }
    }
    records.CheckAll(0);
    size_t step = 1;
    while (!input.Empty()) {
      const uint8_t op = input.Byte();
      // Bit 7 also counts in `op % 5`: 0x80 is 128, and 128 % 5 = 3, a CopyTo with a failing
      // growth, while 0x03 is the same CopyTo without one.
      if ((op & 0x80) != 0) {
        records.PlanHeapFailure(faults);
      }
      switch (op % 5) {
        case 0:
        case 1: {
          const size_t r = input.Byte() % Records::kCount;
          const size_t s = input.Byte() % records.StringCount(r);
          HostString& real = records.String(r, s);
          fuzz::HostStringModel& model = records.Model(r).strings[s];
          const uint8_t what = input.Byte();
          HostError got = ERR_OK;
          HostError expected = ERR_OK;
          switch (what % 6) {
            case 0: {
              // Small counts, and one beyond what the heap's size argument holds.
              const uint32_t count = (what & 0x80) != 0 ? 0x7fffffffu : input.Byte();
              got = real.Reserve(count);
              expected = model.Reserve(count);
              break;
            }
            case 1:
              got = real.Clear();
              expected = model.Clear();
              break;
            case 2: {
              // The source may be the target string itself, or another string of the same record.
              const size_t r2 = input.Byte() % Records::kCount;
              const size_t s2 = input.Byte() % records.StringCount(r2);
              // The position may lie past the end of the source, and the count may reach beyond
              // it. Real string and model must then give the same answer and the same text.
              const uint32_t position = input.Byte() % 24;
              const uint8_t c = input.Byte();
              const uint32_t count = c >= 0xf0 ? HostString::kWhole : c % 24;
              // A copy of the text, so that the model's source stays intact even when it is the
              // string being assigned.
              const std::u16string source = records.Model(r2).strings[s2].Text();
              got = real.AssignRange(records.String(r2, s2), position, count);
              expected = model.AssignRange(source, position, count);
              break;
            }
            case 3:
            case 4: {
              InputString source;
              const std::string_view bytes = input.Record();
              // Two bytes make a unit, low byte first: 0x41 0x30 gives 0x3041. An odd last byte is
              // dropped.
              for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                source.units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                                      (static_cast<uint8_t>(bytes[i + 1]) << 8));
              }
              const uint32_t position = input.Byte() % 8;
              const uint8_t c = input.Byte();
              const uint32_t count = c >= 0x80 ? HostString::kWhole : c % 64;
              const HostString view = source.view();
              got = real.AssignRange(view, position, count);
              expected = model.AssignRange(source.units, position, count);
              break;
            }
            // Release has no answer to compare, so `got` and `expected` both stay ERR_OK, and
            // CheckAll judges the outcome.
            default:
              real.Release();
              model.Release();
              break;
          }
          FUZZ_CHECK(got == expected, "step %zu: string operation %u answered 0x%08x, not 0x%08x",
                     step, what % 6u, static_cast<unsigned>(got), static_cast<unsigned>(expected));
          break;
        }
        case 2:
        case 3: {
          // Assign (a target of the plug-in's kinds from any record) or
          // CopyTo (between the plug-in's records).
          const bool copyTo = op % 5 == 3;
          const size_t t = input.Byte() % Records::kOwnCount;
          // CopyTo is called through the source's table, so the foreign record can be a source for
          // Assign only.
          const size_t from = input.Byte() % (copyTo ? Records::kOwnCount : Records::kCount);
          const uint8_t flags = input.Byte();
          const bool strict = (flags & 1) != 0;
          // CopyTo takes no such argument, so the flag must be off for the model to carry out the
          // copy.
          const bool testOnly = !copyTo && (flags & 2) != 0;
          cSerializable* const target = records.Record(t);
          const cSerializable* const source = records.Record(from);
          const HostError got =
              copyTo ? source->ops->CopyTo(source, target, strict ? 1 : 0)
                     : target->ops->Assign(target, source, strict ? 1 : 0, testOnly ? 1 : 0);
          // One model serves both calls: CopyTo has to answer and act like an Assign with the two
          // records swapped round.
          const HostError expected =
              ModelAssign(records.Model(t), records.Model(from), strict, testOnly);
          FUZZ_CHECK(got == expected, "step %zu: %s %zu <- %zu answered 0x%08x, not 0x%08x", step,
                     copyTo ? "CopyTo" : "Assign", t, from, static_cast<unsigned>(got),
                     static_cast<unsigned>(expected));
          break;
        }
        default: {
          const size_t r = input.Byte() % Records::kOwnCount;
          cSerializable* const record = records.Record(r);
          FUZZ_CHECK(record->ops->Reset(record) == ERR_OK, "step %zu: Reset failed", step);
          ModelReset(records.Model(r));
          break;
        }
      }
      // Disarmed before the comparison, so that a failure planned for this operation cannot reach
      // the next one.
      records.EndOperation(faults);
      records.CheckAll(step);
      ++step;
    }
  }
  // Has to stay outside the block above, whose end destroys the records and with them the strings
  // they still hold.
  host.CheckNothingLeft();
  return 0;
}
