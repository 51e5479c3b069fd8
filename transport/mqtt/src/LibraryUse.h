#pragma once

namespace Tarnweld::Transport::MQTT {

// One user of the process-wide MQTT library: the first user initialises it,
// the last one cleans it up. Clients and contexts each hold one, so that a
// context outliving its client never works on a cleaned-up library.
class LibraryUse {
public:
    LibraryUse();
    ~LibraryUse();

    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
};

}  // namespace Tarnweld::Transport::MQTT
