// Until the GSettings store exists the settings cannot be opened here, so set and restore
// change nothing.
#include "sysproxy/value_store.h"

namespace quillon {

namespace {

class UnavailableProxyStore final : public ProxyValueStore {
public:
    std::unique_ptr<ProxyValueSession> open() override { return nullptr; }
    void announce() override {}
};

}  // namespace

std::shared_ptr<ProxyValueStore> make_platform_proxy_store() {
    return std::make_shared<UnavailableProxyStore>();
}

}  // namespace quillon
