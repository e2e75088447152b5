#pragma once

#include "foundation/Error.h"

namespace tw {

// Why no RDP connection profile can be made. The cases carry no message of
// their own: description() is a short statement of the broken rule, and the
// console shows it after "RDP 配置无效：" (userMessage()).
class RDPConnectionProfileError : public Error {
public:
    enum class Code { missingHost, invalidPort, missingUsername, invalidResolution };

    explicit RDPConnectionProfileError(Code code) : code_(code) {}

    Code code() const { return code_; }
    QString description() const;
    QString userMessage() const override;

    friend bool operator==(const RDPConnectionProfileError& a, const RDPConnectionProfileError& b)
    {
        return a.code_ == b.code_;
    }

private:
    Code code_;
};

} // namespace tw
