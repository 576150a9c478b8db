#include "tools/table_export/sink.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "pdx/error.h"

namespace table_export {
namespace {

// The folder part of a path, with its separator.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

OstreamSink::~OstreamSink() {
  Drain();
}

void OstreamSink::Drain() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  buffer_.clear();
}

void StdioSink::Drain() {
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
    throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
  buffer_.clear();
}

void StdioSink::Flush() {
  Drain();
  if (std::fflush(file_) != 0)
    throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
}

PendingName::PendingName(pdx::Env& env, std::string path) : env_(env), path_(std::move(path)) {
  const std::string folder = FolderOf(path_);
  // A leading dot keeps it out of the way of a listing, and a folder export never takes it for
  // a finished file.
  temporary_ = folder + "." + path_.substr(folder.size()) + ".partial";
}

PendingName::~PendingName() {
  if (committed_) return;
  try {
    if (env_.FileExists(temporary_)) env_.Remove(temporary_);
  } catch (const std::exception&) {
    // Nothing better to do while unwinding; the name says what it is.
  }
}

void PendingName::Commit() {
  env_.Rename(temporary_, path_);
  committed_ = true;
}

PendingFile::PendingFile(pdx::Env& env, std::string path) : name_(env, std::move(path)) {
  try {
    file_ = env.Create(name_.temporary());
  } catch (const std::exception& e) {
    // The temporary name means nothing to the user; the name they gave does.
    throw std::runtime_error(name_.path() + ": cannot write the output there (" + e.what() + ")");
  }
  buffer_.reserve(kFlushBytes + (kFlushBytes >> 2));
}

PendingFile::~PendingFile() {
  if (!file_) return;
  try {
    file_->Close();
  } catch (const std::exception&) {
    // The temporary is removed by its name's destructor.
  }
}

void PendingFile::Drain() {
  if (!file_)
    throw pdx::Error(pdx::Error::Kind::kIo, name_.temporary() + ": written after it was closed");
  file_->Append(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size());
  buffer_.clear();
}

void PendingFile::Close() {
  Drain();
  file_->Close();
  file_.reset();
}

}  // namespace table_export
