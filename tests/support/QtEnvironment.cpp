// Linked into the test programs that hold widgets tests: one QApplication
// for the whole program, created before the first test and destroyed after
// the last.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

class QtEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Never a real display: no box or window of these tests can block.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "tabwell_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

testing::Environment* const kQt = testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
