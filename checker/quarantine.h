// A Maildir that keeps every message the checker replaced by a notice,
// whole and as received, one copy per message: each one written to tmp/
// under a unique name (mode 0600), flushed, then linked into new/ under a
// name made from its digest. A message kept already (that name in new/, or
// in cur/ with or without a flags suffix) gets no second copy.
//
// The folder is ours alone: it and its tmp, new and cur folders are made
// (mode 0700), or taken only when they are real folders (no symlinks),
// owned by the effective user and not writable by group or others. Prepare
// opens them once and Store works relative to those descriptors only, so a
// folder swapped for a symlink afterwards is never followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "checker/message_scanner.h"
#include "framework/scoped_fd.h"

namespace checker {

// What a kept copy records about its message, in the line put above it.
// Empty values are written as "unknown".
struct QuarantineRecord {
  std::string route;    // the route the message came through
  std::string user;     // the client's user name
  std::string uidl;     // the message's unique id on the server
  std::string verdict;  // e.g. "infected (Eicar-Signature)"
  std::time_t time = 0;
};

// The record's verdict: "infected (SIGNATURE)" or "not checked (WHY)",
// without the brackets when there is nothing to put in them.
std::string QuarantineVerdict(bool infected, const std::string& finding);

class Quarantine {
 public:
  // The field name of the line above each copy.
  static constexpr const char* kRecordField = "X-Pop3guard-Quarantine";
  // The longest value the line keeps of each field (longer ones are cut).
  static constexpr size_t kMaxValueBytes = 200;

  explicit Quarantine(std::string dir);
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Makes or checks the folder and its tmp, new and cur folders, and opens
  // them (the descriptors stay open until the quarantine goes). False with
  // one line in *error naming the folder and what is wrong with it (owner,
  // mode, symlink, no folder) when it cannot. Called once, before Store.
  bool Prepare(std::string* error);

  // Writes the record line, then the message `read` delivers, in plain
  // form (no line break after its last line): the file gets that last CR
  // LF, so below the record line it holds the message as the server sent
  // it, unstuffed. True with the path of the kept copy (the one there
  // already when the message was kept before); false with one line in
  // *error, and no file left behind. Safe from any thread.
  bool Store(const BlockReader& read, const QuarantineRecord& record, std::string* path,
             std::string* error);

  const std::string& dir() const { return dir_; }

  // The record line (with its CR LF) for `record`: printable ASCII only,
  // each value bounded and without the separators.
  static std::string RecordLine(const QuarantineRecord& record);
  // The name a copy of `message` gets for this route and user: the hex MD5
  // of both and the message (a name and a duplicate test, not a seal).
  static std::string KeptName(const std::string& route, const std::string& user,
                              std::string_view message);

 private:
  std::string UniqueName();
  void CloseAll();
  // The path of a copy named `name` in cur/ (with or without a flags
  // suffix), or "" when there is none.
  std::string FindInCur(const std::string& name) const;

  const std::string dir_;
  framework::ScopedFd dirFd_;
  framework::ScopedFd tmpFd_;
  framework::ScopedFd newFd_;
  framework::ScopedFd curFd_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace checker
