#pragma once

// The records of a remote session between two devices of one account, one
// viewing and the other hosting: the role, the session's context, a peer
// before its keys are derived and the session with its keys. Declared
// only: nothing in the program makes, reads or changes them yet.
//
// The peer and the session hold key material (the peer's ephemeral X25519
// key, the session's send and receive keys): they are neither copied nor
// moved and print only redacted. Their mutable parts are guarded by their
// own lock.

#include "cloud/vault/VaultCryptoPrimitives.h"

#include <QByteArray>
#include <QDebug>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

namespace tw {

enum class DeviceRemoteRole : std::uint8_t { viewer = 1, host = 2 };

// The role of a raw value; none for any other than 1 and 2.
constexpr std::optional<DeviceRemoteRole> deviceRemoteRole(std::uint8_t raw)
{
    if (raw == static_cast<std::uint8_t>(DeviceRemoteRole::viewer))
        return DeviceRemoteRole::viewer;
    if (raw == static_cast<std::uint8_t>(DeviceRemoteRole::host))
        return DeviceRemoteRole::host;
    return std::nullopt;
}

struct DeviceRemoteContext {
    QString accountID;
    QString sessionID;
    QString viewerID;
    QString hostID;

    friend bool operator==(const DeviceRemoteContext&, const DeviceRemoteContext&) = default;
};

class DeviceRemotePeer {
public:
    DeviceRemotePeer(DeviceRemoteContext context, DeviceRemoteRole role, QByteArray hello,
                     vaultcrypto::X25519KeyPair ephemeral)
        : context_(std::move(context)), role_(role), hello_(std::move(hello)), ephemeral_(std::move(ephemeral))
    {
    }
    DeviceRemotePeer(const DeviceRemotePeer&) = delete;
    DeviceRemotePeer& operator=(const DeviceRemotePeer&) = delete;

    const DeviceRemoteContext& context() const { return context_; }
    DeviceRemoteRole role() const { return role_; }
    const QByteArray& hello() const { return hello_; }
    const vaultcrypto::X25519KeyPair& ephemeral() const { return ephemeral_; }
    bool derived() const
    {
        const std::lock_guard<std::mutex> held(lock_);
        return derived_;
    }
    void markDerived()
    {
        const std::lock_guard<std::mutex> held(lock_);
        derived_ = true;
    }

private:
    const DeviceRemoteContext context_;
    const DeviceRemoteRole role_;
    const QByteArray hello_;
    const vaultcrypto::X25519KeyPair ephemeral_;
    mutable std::mutex lock_;
    bool derived_ = false;
};

class DeviceRemoteSession {
public:
    DeviceRemoteSession(DeviceRemoteRole role, QByteArray transcript, VaultSecretBytes sendKey,
                        VaultSecretBytes receiveKey, QByteArray sendPrefix, QByteArray receivePrefix)
        : role_(role), transcript_(std::move(transcript)), sendKey_(std::move(sendKey)),
          receiveKey_(std::move(receiveKey)), sendPrefix_(std::move(sendPrefix)),
          receivePrefix_(std::move(receivePrefix))
    {
    }
    DeviceRemoteSession(const DeviceRemoteSession&) = delete;
    DeviceRemoteSession& operator=(const DeviceRemoteSession&) = delete;

    DeviceRemoteRole role() const { return role_; }
    const QByteArray& transcript() const { return transcript_; }
    const VaultSecretBytes& sendKey() const { return sendKey_; }
    const VaultSecretBytes& receiveKey() const { return receiveKey_; }
    const QByteArray& sendPrefix() const { return sendPrefix_; }
    const QByteArray& receivePrefix() const { return receivePrefix_; }

    struct Counters {
        std::uint64_t sendSequence = 0;
        std::uint64_t receiveSequence = 0;
        bool sentReady = false;
    };
    Counters counters() const
    {
        const std::lock_guard<std::mutex> held(lock_);
        return counters_;
    }

private:
    const DeviceRemoteRole role_;
    const QByteArray transcript_;
    const VaultSecretBytes sendKey_;
    const VaultSecretBytes receiveKey_;
    const QByteArray sendPrefix_;
    const QByteArray receivePrefix_;
    mutable std::mutex lock_;
    Counters counters_;
};

inline QDebug operator<<(QDebug debug, const DeviceRemotePeer&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "DeviceRemotePeer(<redacted>)";
    return debug;
}

inline QDebug operator<<(QDebug debug, const DeviceRemoteSession&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "DeviceRemoteSession(<redacted>)";
    return debug;
}

} // namespace tw
