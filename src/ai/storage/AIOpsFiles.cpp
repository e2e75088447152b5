/*
 * Chooses the base folder for the assistant's files and passes their reads and writes through
 * GuardedFile, turning its refusals into the assistant's own errors.
 */
#include "ai/storage/AIOpsFiles.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppPaths.h"
#include "foundation/GuardedFile.h"
#include "foundation/Uuid.h"

#include <QDir>

namespace tw {

QString aiOperationsBaseDirectory(const QString& relativePath)
{
    // In a fixture run a second call gives a different folder, so a caller must keep the path it
    // got to find its files again.
    const QString base = isFixtureRun()
        ? QDir::tempPath() + QStringLiteral("/tarnwick-ai-baseline-") + uuidText(makeUuid())
        : AppPaths::dataDirectory();
    return relativePath.isEmpty() ? base : base + u'/' + relativePath;
}

std::optional<QByteArray> readBoundedFile(const QString& path)
{
    try {
        return GuardedFile::readBounded(path, kAIOpsFileLimit);
    } catch (const FileSecurityError& error) {
        if (GuardedFile::isRefusal(error))
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
        throw;
    }
}

void writeFileAtomically(const QByteArray& bytes, const QString& path)
{
    try {
        GuardedFile::writeAtomically(path, bytes, kAIOpsFileLimit);
    } catch (const FileSecurityError& error) {
        // Refusals are sorted out first; only a failed write that is no refusal becomes
        // unavailableTarget.
        if (GuardedFile::isRefusal(error))
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
        if (error.kind() == FileSecurityError::Kind::writeFailed)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::unavailableTarget);
        throw;
    }
}

} // namespace tw
