# The quaybox program for Nix: callPackage ./package.nix { } (module.nix does).
# Only parsed by the project's tests: building it needs nixpkgs, which the build machine cannot
# fetch. The test suite needs root, btrfs and loop devices, so it runs in the project's CI
# (scripts/test.sh), not here.
{ lib, stdenv, cmake, ninja, pkg-config, fmt_9, boost, openssl, nlohmann_json, tomlplusplus
, sdbus-cpp, re2, gtest, gbenchmark }:

stdenv.mkDerivation {
  pname = "quaybox";
  version = "0.1.0";
  src = lib.cleanSource ../..;
  nativeBuildInputs = [ cmake ninja pkg-config ];
  buildInputs = [ fmt_9 boost openssl nlohmann_json tomlplusplus sdbus-cpp re2 gtest gbenchmark ];
  doCheck = false;
  meta = {
    description = "Slack bot that runs a coding agent per user and channel in NixOS containers";
    platforms = lib.platforms.linux;
    mainProgram = "quaybox";
  };
}
