// Anchor for the simulation library while it has no other sources.
namespace sim {}
