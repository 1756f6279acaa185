// Test cases that run in a forked child of the test binary, so that the
// program's process-wide variables start from the values the binary was
// loaded with, whatever another case left in them. Every case that sets a
// program global runs this way; the parent's copies are never touched.
#pragma once

#include <gtest/gtest.h>

#include <functional>

// Runs body in a child process and records its failures and skips in the
// current test, at the file and line where they happened.
void RunInChild(const std::function<void()>& body);

// TEST with its body run in a child.
#define TEST_IN_CHILD(suite, name)                            \
  void suite##_##name##_InChild();                            \
  TEST(suite, name) { RunInChild(suite##_##name##_InChild); } \
  void suite##_##name##_InChild()

// TEST_F with the fixture made, set up, run and torn down in a child.
#define TEST_IN_CHILD_F(fixture, name)                           \
  class fixture##_##name##_InChild : public fixture {            \
   public:                                                       \
    void RunWhole() {                                            \
      SetUp();                                                   \
      if (!HasFatalFailure() && !IsSkipped()) TestBody();        \
      TearDown();                                                \
    }                                                            \
    void TestBody() override;                                    \
  };                                                             \
  TEST(fixture, name) {                                          \
    RunInChild([] { fixture##_##name##_InChild().RunWhole(); }); \
  }                                                              \
  void fixture##_##name##_InChild::TestBody()
