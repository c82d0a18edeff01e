// What the program builds before main: message schema registrations first
// (generated code, at a raised initialisation priority), then each unit's
// own constant tables (embedded file maps, built-in texts, CLI11's validator
// copies) and the git library. Every unit builds its own copies and reads no
// other unit's objects, so the order of units does not matter; the only
// order relied on is that every message type is known from main's first
// line on.
//
// This unit is linked into every program that uses the application context
// (as object code, so the linker cannot drop it), so that the git library is
// ready before main even where no git code runs at start-up.
#pragma once

namespace torvy::cli::context {

// GitLibraryInitializedAtStartUp()
//
// True once this unit's start-up object has initialised the git library;
// false only before that, i.e. from another unit's start-up object.
bool GitLibraryInitializedAtStartUp();

}  // namespace torvy::cli::context
