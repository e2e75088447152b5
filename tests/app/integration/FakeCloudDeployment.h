#pragma once

// The program's account settings for the fake cloud service on loopback:
// its origin and issuer as the official addresses, its certificate
// authority trusted, and sign-in pages handed to the stub browser.

#include "app/AppAccountService.h"
#include "cloud/OfficialCloudEndpoints.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"

#include <QUrl>

namespace tw::test {

inline AppAccountService::Deployment fakeCloudDeployment(const FakeCloudFixture& cloud, StubBrowser& stub)
{
    AppAccountService::Deployment deployment;
    deployment.endpoints = OfficialCloudEndpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
    deployment.extraCertificateAuthorities = {cloud.authority()};
    deployment.openURL = stub.opener();
    return deployment;
}

} // namespace tw::test
