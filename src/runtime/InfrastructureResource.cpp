/*
 * Turns a resource into its fixed text and back. The way back compares the text with rawValue of
 * each listed resource, so both directions share one spelling.
 */
#include "runtime/InfrastructureResource.h"

namespace tw {

QString rawValue(InfrastructureResource resource)
{
    switch (resource) {
    case InfrastructureResource::cpu:
        return QStringLiteral("cpu");
    case InfrastructureResource::memory:
        return QStringLiteral("memory");
    case InfrastructureResource::storage:
        return QStringLiteral("storage");
    case InfrastructureResource::network:
        return QStringLiteral("network");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

std::optional<InfrastructureResource> infrastructureResource(QStringView text)
{
    for (const InfrastructureResource resource : allInfrastructureResources)
        if (text == rawValue(resource))
            return resource;
    return std::nullopt;
}

} // namespace tw
