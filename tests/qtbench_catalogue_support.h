// What the tests of qtbench's catalogue share, whichever way their requests go: a test's set-up
// dialogue scripted on standard input, the worker record the run frame fills from it, and one
// entry run as one worker (initialiser, one blocking operation, finaliser).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "qtbench.h"

namespace qtbench_test {

using namespace qtbench;

// The set-up of `type` with `answers` on standard input (kept in a file in `dir`); what it printed
// goes to `printed`: its dialogue (standard output), then its failures (standard error).
// `starts`: whether the set-up is expected to let the run start.
inline RunSetup set_up(const std::string& dir, int type, const std::string& answers, std::string* printed = nullptr,
                       bool starts = true) {
  static int inputs = 0;
  const std::string path = dir + "/answers" + std::to_string(++inputs);
  std::ofstream(path) << answers;
  EXPECT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunSetup r = setup_test(type);
  std::fflush(stdout);
  const std::string failures = ::testing::internal::GetCapturedStderr();
  const std::string text = ::testing::internal::GetCapturedStdout() + failures;
  if (printed != nullptr) *printed = text;
  EXPECT_EQ(r.start, starts) << text;
  return r;
}

// A worker record as the run frame fills it from the set-up.
inline std::unique_ptr<apiThreadData_t> worker(const RunSetup& r, int type) {
  auto t = std::make_unique<apiThreadData_t>();
  t->msglen = r.msglen;
  t->keylen = r.keylen;
  t->modlen = r.modlen;
  t->hPublic = Public;
  t->hPrivate = Private;
  t->hSymKey = SymKey;
  t->cipher = r.cipher;
  t->curve_id = r.curve_id;
  t->cipher_mode = r.cipher_mode;
  t->test_type = type;
  return t;
}

// The entry of `type` as one worker of the run `r`; `out` holds what it printed (its failures go
// to standard error, and nothing else is printed).
struct Once {
  int init = -1;
  uint32_t rc = ~0u;
  std::string out;
};
inline Once once(int type, const RunSetup& r) {
  func_t f;
  get_test_func(type, &f);
  Once o;
  if (!f.test_init_func || !f.test_func || !f.test_finalize_func) {
    ADD_FAILURE() << "no entry for " << type;
    return o;
  }
  auto t = worker(r, type);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  o.init = f.test_init_func(t.get());
  if (o.init == 0) {
    o.rc = f.test_func(t.get(), 0, nullptr);
    f.test_finalize_func(t.get());
  }
  std::fflush(stdout);
  const std::string failures = ::testing::internal::GetCapturedStderr();
  o.out = ::testing::internal::GetCapturedStdout() + failures;
  return o;
}

}  // namespace qtbench_test
