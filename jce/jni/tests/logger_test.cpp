// Records written from Java through JniLogger reach the provider's logging front end as given.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "jvm_environment.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {
namespace {

using util::log::Level;

struct Record {
  Level level;
  std::string target;
  std::string message;
};

TEST(JniLogger, RecordsKeepTargetAndMessageAsGiven) {
  std::vector<Record> records;
  std::mutex m;
  const util::log::Sink previous = util::log::set_sink([&](Level l, std::string_view t, std::string_view msg) {
    std::lock_guard<std::mutex> lock(m);
    records.push_back({l, std::string(t), std::string(msg)});
  });
  const Level previous_level = util::log::level();
  util::log::set_level(Level::Warn);
  JNIEnv* e = testing::env();
  // warn and info of a null target and message, then of a text with braces and a character
  // beyond the basic plane; at level warn only the warn records pass.
  testing::call_check("log", "(Ljava/lang/String;Ljava/lang/String;)V", nullptr, nullptr);
  jstring target = new_java_string(e, "com.example.Provider");
  jstring message = new_java_string(e, "{} {:?} %s \xF0\x9F\x98\x80");
  testing::call_check("log", "(Ljava/lang/String;Ljava/lang/String;)V", target, message);
  util::log::set_level(previous_level);
  util::log::set_sink(previous);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "");
  EXPECT_EQ(records[0].message, "");
  EXPECT_EQ(records[1].target, "com.example.Provider");
  EXPECT_EQ(records[1].message, "{} {:?} %s \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace orvelant::jni
