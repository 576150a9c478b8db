#pragma once

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "pdx/storage/env.h"

namespace table_export {

// Where exported text goes. Writers put their text straight into the buffer and call Written,
// which sends it on once there is enough of it; Flush (or Close) sends the rest.
class Sink {
 public:
  virtual ~Sink() = default;
  std::string& buffer() { return buffer_; }
  void Written() {
    if (buffer_.size() >= kFlushBytes) Drain();
  }
  void Write(std::string_view text) {
    buffer_.append(text);
    Written();
  }
  virtual void Flush() { Drain(); }

 protected:
  static constexpr std::size_t kFlushBytes = 1 << 20;
  // Sends the buffer on and empties it; throws when it cannot.
  virtual void Drain() = 0;
  std::string buffer_;
};

class OstreamSink : public Sink {
 public:
  explicit OstreamSink(std::ostream& out) : out_(out) {}
  ~OstreamSink() override;

 protected:
  void Drain() override;

 private:
  std::ostream& out_;
};

// Standard output and the like: a failed write throws, so a full disk is not a silent success.
class StdioSink : public Sink {
 public:
  explicit StdioSink(std::FILE* file) : file_(file) {}
  void Flush() override;

 protected:
  void Drain() override;

 private:
  std::FILE* file_;
};

// A name that a file gets only once it is whole: the writer works on a temporary name beside it
// (same folder, so the rename is atomic), and the temporary goes when Commit is never reached.
class PendingName {
 public:
  PendingName(pdx::Env& env, std::string path);
  ~PendingName();
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;

  const std::string& path() const { return path_; }
  const std::string& temporary() const { return temporary_; }
  void Commit();

 private:
  pdx::Env& env_;
  std::string path_;
  std::string temporary_;
  bool committed_ = false;
};

// A file written from start to end under a pending name.
class PendingFile : public Sink {
 public:
  PendingFile(pdx::Env& env, std::string path);
  ~PendingFile() override;
  // Writes out what is buffered and closes the file; errors surface here, before Commit.
  void Close();
  // Renames the closed file to its name.
  void Commit() { name_.Commit(); }
  const std::string& path() const { return name_.path(); }
  const std::string& temporary() const { return name_.temporary(); }

 protected:
  void Drain() override;

 private:
  PendingName name_;
  std::unique_ptr<pdx::WritableFile> file_;
};

}  // namespace table_export
