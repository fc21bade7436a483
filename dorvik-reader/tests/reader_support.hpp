#pragma once

// Helpers for the reader tests: a scratch directory, fixture files, and
// collecting what a reader delivers.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "dorvik_reader/readers.hpp"

namespace dorvik_test {

inline const bool kComputeReady = [] { return arrow::compute::Initialize().ok(); }();

// A directory removed with everything in it when the guard goes.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/dorvik-reader-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::string path_;
};

struct Collected {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::vector<int64_t> rows() const {
    std::vector<int64_t> out;
    for (const auto& b : batches) out.push_back(b->num_rows());
    return out;
  }
  int64_t total_rows() const {
    int64_t n = 0;
    for (const auto& b : batches) n += b->num_rows();
    return n;
  }
  // All batches as one table's rows.
  std::shared_ptr<arrow::Table> table() const {
    return arrow::Table::FromRecordBatches(batches).ValueOrDie()->CombineChunks().ValueOrDie();
  }
};

// Streams `reader` and keeps every batch; the stream's result is returned.
inline dorvik_error::Result<void> collect(dorvik_reader::OnceReader& reader, Collected& out) {
  return reader.read_stream([&](std::shared_ptr<arrow::RecordBatch> batch) -> dorvik_error::Result<void> {
    out.batches.push_back(std::move(batch));
    return {};
  });
}

inline Collected collect_ok(dorvik_reader::OnceReader& reader) {
  Collected out;
  auto r = collect(reader, out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

inline std::string error_text(const dorvik_error::Result<void>& r) { return r ? "<ok>" : r.error().to_string(); }

// An array of `type` from its JSON text.
inline std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// Column `name` of `table` as text, one value per row ("null" for nulls).
inline std::vector<std::string> column_text(const arrow::Table& table, const std::string& name) {
  std::vector<std::string> out;
  auto column = table.GetColumnByName(name);
  if (!column) return out;
  for (const auto& chunk : column->chunks()) {
    for (int64_t i = 0; i < chunk->length(); ++i) {
      if (chunk->IsNull(i)) {
        out.push_back("null");
      } else {
        out.push_back(chunk->GetScalar(i).ValueOrDie()->ToString());
      }
    }
  }
  return out;
}

// Sets an environment variable for the guard's lifetime.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Captures what is written to standard output (file descriptor 1).
class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
  }
  ~CaptureStdout() { restore(); if (file_) std::fclose(file_); }
  std::string text() {
    restore();
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace dorvik_test
