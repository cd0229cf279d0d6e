/*
 * Implements ISecretStore over QtKeychain, one service name holding one entry per name. Each call
 * builds a job on the stack, runs it to its end in a local event loop, and raises
 * ESecretStoreError on a job error. A missing entry is the exception: it reads as no value and
 * counts as already erased. The insecure fallback is switched off on every job.
 */
#include "KeychainStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace tessel::qt {

namespace {

QString FromUtf8(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

// Runs a job to its end; its own events (the D-Bus replies) are handled meanwhile.
void Run(QKeychain::Job& Job) {
    // The job lives on the stack, so it must not delete itself when it finishes.
    Job.setAutoDelete(false);
    QEventLoop loop;
    QObject::connect(&Job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    Job.start();
    // The caller waits here until the job ends. Timers and queued calls may still run meanwhile,
    // but keys and clicks do not reach the widgets.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

[[noreturn]] void Raise(const char* What, const QKeychain::Job& Job) {
    throw ESecretStoreError(std::string(What) + " the desktop's secret service failed: " +
                            Job.errorString().toStdString());
}

} // namespace

TKeychainStore::TKeychainStore(QString Service) : FService(std::move(Service)) {}

std::optional<std::string> TKeychainStore::Read(std::string_view Name) {
    QKeychain::ReadPasswordJob job(FService);
    job.setInsecureFallback(false);
    job.setKey(FromUtf8(Name));
    Run(job);
    // A missing entry is "no password", not an error.
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job.error() != QKeychain::NoError) Raise("Reading a password from", job);
    const QByteArray bytes = job.binaryData();
    // The secret is copied byte for byte, with no text conversion.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The entry is keyed by Name only; User is not stored.
void TKeychainStore::Write(std::string_view Name, std::string_view /*User*/,
                           std::string_view Secret) {
    QKeychain::WritePasswordJob job(FService);
    job.setInsecureFallback(false);
    job.setKey(FromUtf8(Name));
    job.setBinaryData(QByteArray(Secret.data(), static_cast<qsizetype>(Secret.size())));
    Run(job);
    if (job.error() != QKeychain::NoError) Raise("Keeping a password in", job);
}

void TKeychainStore::Erase(std::string_view Name) {
    QKeychain::DeletePasswordJob job(FService);
    job.setInsecureFallback(false);
    job.setKey(FromUtf8(Name));
    Run(job);
    // Erasing an entry that is not there counts as done.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        Raise("Forgetting a password in", job);
}

} // namespace tessel::qt
