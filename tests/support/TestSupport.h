// Shared test support: a fixture that gives every test a fresh simulated machine and its own
// current directory, helpers to read files back, and the words the suites share for what VSS
// was asked and for making it answer otherwise.
//
// A platform call is made to answer otherwise in one way everywhere, by naming the fields of
// winsim's ForcedResult: winsim::Force({.call = "IVssAsync::Wait", .result = E_FAIL, .nth = 3}).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <winsim/control.h>

// Resets winsim before and after each test and runs the test in a new temporary folder, which
// is the process's current directory (so "QX_LOG.INI" and the log land there).
class WinsimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test's folder as a Linux path and as the simulated Windows path (Z:\...).
    std::string m_strDir;
    std::u16string WinDir() const;

    // A path inside the test's folder.
    std::string PathOf(const std::string& name) const;
    void WriteTextFile(const std::string& name, const std::string& text) const;

private:
    std::string m_strOldDir;
};

// The index of the first call named name in names (from winsim::CallNames()), or names.size()
// when there is none, so that "comes before" reads as EXPECT_LT.
size_t FirstCallIndex(const std::vector<std::string>& names, const std::string& name);

// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// How many calls named name were recorded; how often name stands in names.
size_t CountOf(const std::string& name);
size_t CountOf(const std::vector<std::string>& names, const std::string& name);

// The IVssBackupComponents methods called so far, in order, without the reference counting: the
// backup as VSS saw it, whoever asked (the library, or the agent for it).
std::vector<std::string> BackupCalls();

// VSS as winsim's default machine, but the asynchronous step of strMethod ("DoSnapshotSet")
// ends with hrStatus.
void FailAsync(const std::string& strMethod, HRESULT hrStatus);

// The named objects of an exchange with the 64-bit agent: "VSS Shared x64", "QXVssVistaDll
// event", "PALDRO event".
extern const char16_t* const kExchangeNames[3];
