#pragma once

// The base of the test suites that talk to the fake Proxmox VE API server:
// one server per suite, started before its first test and stopped after its
// last. A suite's SetUp skips (or, when peers are required, fails) with
// `startFailure` when the server did not start.

#include "support/FakePVEServer.h"

#include <QString>

#include <gtest/gtest.h>

namespace tw::test {

class PVEFakeServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new FakePVEServer;
        if (auto failure = server->start()) {
            startFailure = *failure;
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    static inline FakePVEServer* server = nullptr;
    static inline QString startFailure;
};

} // namespace tw::test
