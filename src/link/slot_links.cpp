#include "link/slot_links.h"

#include <memory>

namespace vorn {

namespace {

std::unique_ptr<SlotLink> MakeLinkSocket() { return std::make_unique<CBthSocket>(); }

}  // namespace

// The driver holds only links this file made, so each is a CBthSocket.
CBthSocket& LinkSocket(Driver& driver, int slot) { return static_cast<CBthSocket&>(driver.link(slot, MakeLinkSocket)); }

CBthSocket* MadeLinkSocket(const Driver& driver, int slot) { return static_cast<CBthSocket*>(driver.madeLink(slot)); }

}  // namespace vorn
