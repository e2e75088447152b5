// The assistant's action tool arguments as a model may send them: the two
// argument readers and the command check. A refusal is only ever the JSON
// reader's DecodingError or AIDeviceScopeError; what is accepted keeps every
// bound (object of at most 4,096 bytes, reason and impact of 1 to 1,024
// bytes, a command that passes the command check, a Linux host as the
// command's target, no command on a restart).

#include "ai/actions/AIActionProposalInput.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/UnicodeText.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkText(const QString& text, qsizetype limit)
{
    check(!trimmedUnicodeWhiteSpace(text).isEmpty());
    check(utf8Length(text) <= limit);
}

template <class F>
void refusedOnlyAsExpected(F fn)
{
    try {
        fn();
    } catch (const DecodingError&) {
    } catch (const AIDeviceScopeError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    refusedOnlyAsExpected([&] {
        const auto input = AIActionProposalInput::fromRestartArguments(bytes);
        check(bytes.size() <= AIActionProposalInput::kMaximumArgumentBytes);
        check(input.action != AIAction::executeSSHCommand);
        check(!input.command && !input.commandImpact);
        checkText(input.reason, AIActionProposalInput::kMaximumReasonBytes);
    });
    refusedOnlyAsExpected([&] {
        const auto input = AIActionProposalInput::fromCommandArguments(bytes);
        check(bytes.size() <= AIActionProposalInput::kMaximumArgumentBytes);
        check(input.action == AIAction::executeSSHCommand);
        check(input.target.kind() == AIAssetKind::linuxHost);
        check(input.command && input.commandImpact);
        checkText(input.reason, AIActionProposalInput::kMaximumReasonBytes);
        checkText(*input.commandImpact, AIActionProposalInput::kMaximumImpactBytes);
        AIActionProposalInput::validateCommandText(*input.command);
    });
    refusedOnlyAsExpected([&] {
        const QString command = QString::fromUtf8(bytes);
        AIActionProposalInput::validateCommandText(command);
        checkText(command, AIActionProposalInput::kMaximumCommandBytes);
        for (const char32_t scalar : command.toUcs4())
            check(scalar == U'\t' || scalar == U'\n' || !isControlOrFormat(scalar));
    });
    return 0;
}
