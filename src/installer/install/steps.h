// The steps of the install action's workflows: the install sequence, the choice and download
// of the package, the steps that deploy it and integrate it with the machine, and the
// terminate and script modes. Each step takes the record, updates it and returns the first
// error it meets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/network/api.h"
#include "common/release/release.h"
#include "common/utils/cancellation.h"
#include "common/utils/progress.h"
#include "installer/install/install.h"
#include "platform/files.h"

namespace tolvar::install {

using frame::kUpdaterServiceName;
using frame::kUpdaterStopControlCode;
// The release date given to the manifest of a package file named on the command line.
inline constexpr std::string_view kCustomPackageReleaseDate = "19900101";

// Takes the installation lock into the record, where it is held until the closing updater
// step has ended. When another engine held it first, the updater that engine brought back
// (from the series in use then) is stopped again before this run goes on.
Status takeInstallationLock(const CancellationToken& context, const utils::Progression& progress,
                            const frame::StepFn& step, Function& record);

// ---- the install sequence ----
// The sequence, and where a failure leaves the machine (in the log, and in the error when the
// new version is in use); a sequence that ends well clears its unfinished deployment.
Status Install(const CancellationToken& context, const utils::Progression& progress,
               const frame::StepFn& step, Function& record);
Status installSequence(const CancellationToken& context, const utils::Progression& progress,
                       const frame::StepFn& step, Function& record);
Status gatherMachineInformation(const CancellationToken& context,
                                const utils::Progression& progress, const frame::StepFn& step,
                                Function& record);
void checkInstallationID(Function& record);
// The parts of the gathering that another run may change: the stored updater configuration
// (with the installation identifier made when there is none) and the legacy installations
// (refused on a network or removable drive).
void loadUpdaterConfig(Function& record);
Status loadLegacyModules(Function& record);
void stopUpdater(const CancellationToken& context, const utils::Progression& progress,
                 const frame::StepFn& step, Function& record);
Status detectRunningModulesDuringInstallation(const CancellationToken& context,
                                              const utils::Progression& progress,
                                              const frame::StepFn& step, Function& record);
Status continueInstallation(const CancellationToken& context, const utils::Progression& progress,
                            const frame::StepFn& step, Function& record);
// Whether a text reads as a UUID (36 characters with hyphens, optionally in braces or after
// "urn:uuid:", or 32 hexadecimal digits); its canonical lower-case form when it does.
std::string canonicalUuid(std::string_view text);

// ---- package selection and download ----
Status downloadLatestPackage(const CancellationToken& context, const utils::Progression& progress,
                             const frame::StepFn& step, Function& record);
Status downloadCustomPackage(const CancellationToken& context, const utils::Progression& progress,
                             const frame::StepFn& step, Function& record);
void handleCombineInstall(Function& record);
// Whether the text is a date as DDMMYYYY or DD.MM.YYYY; the date (UTC), or the current time.
std::pair<bool, std::chrono::sys_days> tryParseReleaseDate(std::string_view text);
Status ensureOptimizedDownloadedFolder(const CancellationToken& context,
                                       const std::string& packagePathOrUrl, const Logger& logger);
Status loadLatestMetadata(const CancellationToken& context, const utils::Progression& progress,
                          const frame::StepFn& step, Function& record);
// Brings the package file of `answer` into the download folder (after cleaning it of other
// packages and taking back a kept copy), checks it against its accepted release statement
// when there is one, and keeps its digest in the record; returns its path.
Result<std::string> downloadFullPackage(const CancellationToken& context,
                                        const utils::Progression& progress,
                                        const network::PackageInfo& answer,
                                        const std::optional<release::AcceptedRelease>& signedRelease,
                                        Function& record);

// ---- updates by delta ----
// The installed package whose image the installed folder keeps, known to be that package (its
// compressed file beside it, or the proof of a rebuilt image): the name a package request
// gives for a delta. Empty when there is none.
std::string installedPackageForDelta(const Logger& logger);
// Whether the server answered a delta package (its name holds two "@").
bool isDeltaAnswer(const network::PackageInfo& answer);
// The same package request without the installed package's name: the full package.
using FullPackageRequest = std::function<Result<network::PackageInfo>()>;
// The check of an answer's release statement (nullopt: releases are not checked).
using ReleaseCheck = std::function<Result<std::optional<release::AcceptedRelease>>(
    const network::PackageInfo&)>;
// Checks the release statement of the package answer. A delta whose statement is refused is
// logged and replaced by the full package (`requestFullPackage`), whose own refusal stands.
Result<std::optional<release::AcceptedRelease>> checkRequestedRelease(
    network::PackageInfo& answer, const ReleaseCheck& checkRelease,
    const FullPackageRequest& requestFullPackage, const Logger& logger);
// Brings the package of `answer` (its release accepted as `signedRelease`) into the download
// folder and returns its path, on the download step's range 0.1-0.9: a full package as
// downloadFullPackage does; a delta package rebuilt into the image of the package it stands
// for (its image's digest kept in the record). Any failure of the delta path is logged with
// its cause and followed by the full package (`requestFullPackage`, checked with
// `checkRelease` and as the first answer was, its manifest kept in the record).
Result<std::string> downloadRequestedPackage(
    const CancellationToken& context, const utils::Progression& progress, Function& record,
    const network::PackageInfo& answer,
    const std::optional<release::AcceptedRelease>& signedRelease, const std::string& installed,
    const FullPackageRequest& requestFullPackage, const ReleaseCheck& checkRelease);
// Moves the proof kept beside a rebuilt image at `packagePath` into the installed folder, with
// the image.
Status keepImageProof(const std::string& packagePath, const std::string& installedFolder);

// ---- deployment and environment ----
Status deployModules(const CancellationToken& context, const utils::Progression& progress,
                     const frame::StepFn& step, Function& record);
Status migrateLegacySoftware(const CancellationToken& context, const utils::Progression& progress,
                             const frame::StepFn& step, Function& record);
Status terminateModules(const CancellationToken& context, const utils::Progression& progress,
                        const frame::StepFn& step, Function& record);
Status handleShortcuts(const CancellationToken& context, const utils::Progression& progress,
                       const frame::StepFn& step, Function& record);
Status setModulesEnvironment(const CancellationToken& context, const utils::Progression& progress,
                             const frame::StepFn& step, Function& record);
Status launchAfterInstall(const Function& record);
// The server flag: the --server option, or a server edition of Windows.
bool isServerInstallation(const Function& record);

// ---- the terminate and script modes ----
Status Terminate(const CancellationToken& context, const utils::Progression& progress,
                 const frame::StepFn& step, Function& record);
Status ExecuteScript(const CancellationToken& context, const utils::Progression& progress,
                     const frame::StepFn& step, Function& record);

}  // namespace tolvar::install
