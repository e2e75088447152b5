#pragma once

// The resources of a cluster's or a Linux server's monitoring, in the order
// every page lists them. Carried by the resource routes of the shell and by
// the Proxmox resource pages.

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace tw {

// One resource view of a cluster or a Linux server.
enum class InfrastructureResource { cpu, memory, storage, network };

inline constexpr std::array<InfrastructureResource, 4> allInfrastructureResources{
    InfrastructureResource::cpu, InfrastructureResource::memory, InfrastructureResource::storage,
    InfrastructureResource::network};

QString rawValue(InfrastructureResource resource);
// Exactly "cpu", "memory", "storage" or "network" (letter case counts).
std::optional<InfrastructureResource> infrastructureResource(QStringView rawValue);

} // namespace tw
