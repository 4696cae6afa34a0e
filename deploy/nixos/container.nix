# The NixOS system that every quaybox container boots: the build that the configuration's
# `system` names. systemd-nspawn starts its `init` in an empty root folder, with the host's
# /nix/store bound read-only, the owner's home folder at /root and the agent's environment file
# (GOOSE_SERVER__SECRET_KEY and the master's [agent_env]) at /var/lib/quaybox/agent.env.
# It runs in a user namespace of its own (--private-users=pick) with those binds ID-mapped, so
# inside, the store, the home and the file are root's as on the host; nothing here needs to
# change for that. Its root is not the host's root: it can't load modules, change btrfs quotas
# or see other containers' homes.
#
# Build it on every node (containers boot from the node's own /nix/store):
#   nix-build '<nixpkgs/nixos>' -A config.system.build.toplevel \
#     -I nixos-config=deploy/nixos/container.nix -o /tmp/quaybox-container
#   nix-env -p /nix/var/nix/profiles/quaybox-container --set /tmp/quaybox-container
# The NixOS module (module.nix) builds it by itself.
#
# The project's tests only parse this file (nix-instantiate --parse): evaluating it needs
# nixpkgs, which the build machine cannot fetch. Check the agent's command line against the
# goose release that your nixpkgs carries.
{ config, lib, pkgs, ... }:

let
  # The agent's port and its health check path are fixed: quaybox dials
  # http://<container address>:1984/status and ws://<container address>:1984/acp.
  agentPort = 1984;
in
{
  boot.isContainer = true;

  # systemd-nspawn names the container (u-... or c-...); keep that name.
  networking.hostName = lib.mkDefault "";
  # --network-veth gives the container the interface host0; the host's systemd-networkd
  # answers DHCP on its end (ve-...), and quaybox reaches the agent at the IPv4 address that
  # machined reports.
  networking.useNetworkd = true;
  networking.useHostResolvConf = false;
  services.resolved.enable = true;
  systemd.network.networks."80-container-host0" = {
    matchConfig.Name = "host0";
    networkConfig = {
      DHCP = "yes";
      LinkLocalAddressing = "yes";
    };
  };
  networking.firewall.allowedTCPPorts = [ agentPort ];

  systemd.services.quaybox-agent = {
    description = "goose agent for quaybox (ACP at /acp and health check at /status on port 1984)";
    wantedBy = [ "multi-user.target" ];
    wants = [ "network-online.target" ];
    after = [ "network-online.target" ];
    environment = {
      HOME = "/root";
      GOOSE_HOST = "0.0.0.0";
      GOOSE_PORT = toString agentPort;
    };
    path = with pkgs; [ bash coreutils git ];
    serviceConfig = {
      # Lines of KEY="value" with \" and \\ escaped, the form systemd reads. The secret in it
      # guards the agent: callers must send it as X-Secret-Key.
      EnvironmentFile = "/var/lib/quaybox/agent.env";
      WorkingDirectory = "/root";
      ExecStart = "${pkgs.goose-cli}/bin/goosed agent";
      Restart = "always";
      RestartSec = 2;
    };
  };

  # Tools the agent and its users may call inside the container.
  environment.systemPackages = with pkgs; [ git curl goose-cli ];

  system.stateVersion = "24.05";
}
