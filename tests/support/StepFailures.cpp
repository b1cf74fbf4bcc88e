/*
 * Holds one table of snapshot steps made to fail, one row per case. Each row names either the
 * platform call to force or the asynchronous step whose status goes negative, and says what the
 * trace and outcome code must then show. StepFailures builds the table on first use, and
 * NativeStartFailures filters it to the rows the native Start reaches. ArrangeFailure primes
 * winsim from a row before the object runs, and PrintTo and StepFailureName let gtest show and
 * name each parameterised case by pszName.
 */
#include "StepFailures.h"

const std::vector<StepFailure>& StepFailures() {
    // A function-local static, built once and shared by every test after it; rows name only the
    // fields that differ from the defaults (mode 1, COM joined, no writers, no set started,
    // failing inside the native Start). Going down the table the flags only grow: bWriters is set
    // from the StartSnapshotSet rows on, and bSetStarted from AddToSnapshotSet on, so a row's
    // cleanup expectations follow from how far Start got.
    static const std::vector<StepFailure> s_failures = {
        {.pszName = "CoInitializeEx",
         .forced = {.call = "CoInitializeEx", .result = E_OUTOFMEMORY},
         .pszStep = "CoInitializeEx",
         .dwCode = DWORD(E_OUTOFMEMORY),
         .bComJoined = false},
        {.pszName = "CoInitializeSecurity",
         .forced = {.call = "CoInitializeSecurity", .result = E_ACCESSDENIED},
         .pszStep = "CoInitializeSecurity",
         .dwCode = DWORD(E_ACCESSDENIED)},
        {.pszName = "CreateVssBackupComponents",
         .forced = {.call = "CreateVssBackupComponentsInternal", .result = E_ACCESSDENIED},
         .pszStep = "CreateVssBackupComponents",
         .dwCode = DWORD(E_ACCESSDENIED)},
        // The object handed out with the failure code must be released all the same.
        {.pszName = "CreateVssBackupComponentsWithAnObject",
         .forced = {.call = "CreateVssBackupComponentsInternal",
                    .result = E_ACCESSDENIED,
                    .doWork = true},
         .pszStep = "CreateVssBackupComponents",
         .dwCode = DWORD(E_ACCESSDENIED)},
        {.pszName = "InitializeForBackup",
         .forced = {.call = "IVssBackupComponents::InitializeForBackup",
                    .result = VSS_E_UNEXPECTED},
         .pszStep = "IVssBackupComponents::InitializeForBackup()",
         .dwCode = DWORD(VSS_E_UNEXPECTED)},
        // Only S_OK counts: a success code other than S_OK fails the step with that code.
        {.pszName = "SetBackupStateSFalse",
         .forced = {.call = "IVssBackupComponents::SetBackupState", .result = S_FALSE},
         .pszStep = "IVssBackupComponents::SetBackupState()",
         .dwCode = 1},
        // Mode 0 reaches VSS unchanged as VSS_BT_UNDEFINED, which VSS refuses.
        {.pszName = "ModeZeroIsUndefined",
         .iMode = 0,
         .pszStep = "IVssBackupComponents::SetBackupState()",
         .dwCode = DWORD(E_INVALIDARG)},
        {.pszName = "GatherWriterMetadataSFalse",
         .forced = {.call = "IVssBackupComponents::GatherWriterMetadata",
                    .result = S_FALSE,
                    .doWork = true},
         .pszStep = "IVssBackupComponents::GatherWriterMetadata()",
         .dwCode = 1},
        // Waits: GatherWriterMetadata's is the first, PrepareForBackup's the second.
        {.pszName = "GatherWriterMetadataWait",
         .forced = {.call = "IVssAsync::Wait", .result = E_FAIL},
         .pszStep = "IVssBackupComponents::GatherWriterMetadata()",
         .dwCode = DWORD(E_FAIL)},
        {.pszName = "GatherWriterMetadataQueryStatus",
         .forced = {.call = "IVssAsync::QueryStatus", .result = S_FALSE},
         .pszStep = "IVssBackupComponents::GatherWriterMetadata()",
         .dwCode = 1},
        // A negative status of the operation itself is reported as E_UNEXPECTED.
        {.pszName = "GatherWriterMetadataNegativeStatus",
         .pszAsyncStep = "GatherWriterMetadata",
         .hrAsyncStatus = VSS_E_WRITER_INFRASTRUCTURE,
         .pszStep = "IVssBackupComponents::GatherWriterMetadata()",
         .dwCode = DWORD(E_UNEXPECTED)},
        {.pszName = "StartSnapshotSet",
         .forced = {.call = "IVssBackupComponents::StartSnapshotSet", .result = VSS_E_BAD_STATE},
         .pszStep = "IVssBackupComponents::StartSnapshotSet()",
         .dwCode = DWORD(VSS_E_BAD_STATE),
         .bWriters = true},
        {.pszName = "StartSnapshotSetSFalse",
         .forced = {.call = "IVssBackupComponents::StartSnapshotSet", .result = S_FALSE},
         .pszStep = "IVssBackupComponents::StartSnapshotSet()",
         .dwCode = 1,
         .bWriters = true},
        {.pszName = "AddToSnapshotSet",
         .forced = {.call = "IVssBackupComponents::AddToSnapshotSet",
                    .result = VSS_E_VOLUME_NOT_SUPPORTED},
         .pszStep = "IVssBackupComponents::AddToSnapshotSet(C:\\)",
         .dwCode = DWORD(VSS_E_VOLUME_NOT_SUPPORTED),
         .bWriters = true,
         .bSetStarted = true},
        {.pszName = "FreeWriterMetadata",
         .forced = {.call = "IVssBackupComponents::FreeWriterMetadata", .result = E_FAIL},
         .pszStep = "IVssBackupComponents::FreeWriterMetadata()",
         .dwCode = DWORD(E_FAIL),
         .bWriters = true,
         .bSetStarted = true},
        {.pszName = "PrepareForBackup",
         .forced = {.call = "IVssBackupComponents::PrepareForBackup", .result = VSS_E_BAD_STATE},
         .pszStep = "IVssBackupComponents::PrepareForBackup()",
         .dwCode = DWORD(VSS_E_BAD_STATE),
         .bWriters = true,
         .bSetStarted = true},
        {.pszName = "PrepareForBackupNegativeStatus",
         .pszAsyncStep = "PrepareForBackup",
         .hrAsyncStatus = VSS_E_WRITER_NOT_RESPONDING,
         .pszStep = "IVssBackupComponents::PrepareForBackup()",
         .dwCode = DWORD(E_UNEXPECTED),
         .bWriters = true,
         .bSetStarted = true},
        {.pszName = "DoSnapshotSetSFalse",
         .forced = {.call = "IVssBackupComponents::DoSnapshotSet",
                    .result = S_FALSE,
                    .doWork = true},
         .pszStep = "IVssBackupComponents::DoSnapshotSet()",
         .dwCode = 1,
         .bWriters = true,
         .bSetStarted = true},
        // The third IVssAsync waited on is DoSnapshotSet's.
        {.pszName = "DoSnapshotSetWait",
         .forced = {.call = "IVssAsync::Wait", .result = VSS_E_FLUSH_WRITES_TIMEOUT, .nth = 3},
         .pszStep = "IVssBackupComponents::DoSnapshotSet()",
         .dwCode = DWORD(VSS_E_FLUSH_WRITES_TIMEOUT),
         .bWriters = true,
         .bSetStarted = true},
        {.pszName = "DoSnapshotSetNegativeStatus",
         .pszAsyncStep = "DoSnapshotSet",
         .hrAsyncStatus = VSS_E_INSUFFICIENT_STORAGE,
         .pszStep = "IVssBackupComponents::DoSnapshotSet()",
         .dwCode = DWORD(E_UNEXPECTED),
         .bWriters = true,
         .bSetStarted = true},
        // The snapshot exists but its name cannot be had: nobody could use it, so it is aborted.
        {.pszName = "GetSnapshotProperties",
         .forced = {.call = "IVssBackupComponents::GetSnapshotProperties",
                    .result = VSS_E_OBJECT_NOT_FOUND},
         .pszStep = "IVssBackupComponents::GetSnapshotProperties()",
         .dwCode = DWORD(VSS_E_OBJECT_NOT_FOUND),
         .bWriters = true,
         .bSetStarted = true,
         .bInNativeStart = false},
    };
    // S_FALSE is 1, so each S_FALSE row expects dwCode 1, because any result other than S_OK fails
    // its step. The rows with a negative asynchronous status expect E_UNEXPECTED, not the status
    // they set. The CreateVssBackupComponents rows force the call winsim records as
    // CreateVssBackupComponentsInternal while their trace step keeps the public name.
    // DoSnapshotSetWait picks its Wait with nth = 3.
    return s_failures;
}

// Keeps the rows whose failing call the native Start makes. Of this table only
// GetSnapshotProperties is left out, since the native path asks for the properties in
// GetShadowVolume. Each call returns a fresh copy.
std::vector<StepFailure> NativeStartFailures() {
    std::vector<StepFailure> failures;
    for (const StepFailure& failure : StepFailures())
        if (failure.bInNativeStart) failures.push_back(failure);
    return failures;
}

// A row forces a call, sets an asynchronous status, or, like ModeZeroIsUndefined, does neither and
// fails through iMode alone. An empty call name marks no forcing. FailAsync sets VSS to winsim's
// default script plus that one status, so a script set before it does not survive.
void ArrangeFailure(const StepFailure& failure) {
    if (!failure.forced.call.empty()) winsim::Force(failure.forced);
    if (failure.pszAsyncStep != nullptr) FailAsync(failure.pszAsyncStep, failure.hrAsyncStatus);
}

// gtest finds this PrintTo by argument-dependent lookup on StepFailure and uses it whenever it
// prints a parameter.
void PrintTo(const StepFailure& failure, std::ostream* pStream) { *pStream << failure.pszName; }

// Fits gtest's name-generator signature, so each row's pszName becomes its test's suffix. gtest
// needs these suffixes to be unique and made of letters, digits and underscores, which every
// pszName in the table is.
std::string StepFailureName(const ::testing::TestParamInfo<StepFailure>& info) {
    return info.param.pszName;
}
