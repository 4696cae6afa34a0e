# NixOS module for quaybox: services.quaybox. Import it from a host's configuration:
#   imports = [ /path/to/quaybox/deploy/nixos/module.nix ];
#   services.quaybox = {
#     enable = true;
#     mode = "master";
#     environmentFile = "/etc/quaybox/quaybox.env";  # SLACK_APP_TOKEN, SLACK_BOT_TOKEN, CLUSTER_SECRET
#     settings = {
#       drives = [ { path = "/srv/quaybox"; } ];
#       permissions = { managers = [ "U0ADMIN" ]; default.U0ADMIN = [ "all" ]; };
#       metrics.listen = "127.0.0.1:9464";  # optional: /metrics, /healthz, /readyz
#     };
#   };
# settings takes the keys of examples/config.toml and is written to /etc/quaybox/config.toml;
# `system` defaults to the container build of container.nix. Keep secrets out of settings (they
# would land in the world-readable Nix store): put them in environmentFile.
#
# The project's tests only parse this file (nix-instantiate --parse): evaluating it needs
# nixpkgs, which the build machine cannot fetch.
{ config, lib, pkgs, modulesPath, ... }:

let
  cfg = config.services.quaybox;
  toml = pkgs.formats.toml { };
  configFile = toml.generate "quaybox.toml" cfg.settings;

  # The containers' NixOS system, evaluated with the host's own nixpkgs.
  containerSystem = (import (modulesPath + "/../lib/eval-config.nix") {
    system = pkgs.stdenv.hostPlatform.system;
    modules = [ ./container.nix ] ++ cfg.containerModules;
  }).config.system.build.toplevel;

  drivePaths = map (d: d.path) (cfg.settings.drives or [ ]);
in
{
  options.services.quaybox = {
    enable = lib.mkEnableOption "quaybox, the Slack bot that runs an agent per user and channel";

    package = lib.mkOption {
      type = lib.types.package;
      default = pkgs.callPackage ./package.nix { };
      defaultText = lib.literalExpression "pkgs.callPackage ./package.nix { }";
      description = "The quaybox package.";
    };

    mode = lib.mkOption {
      type = lib.types.enum [ "master" "slave" ];
      default = "master";
      description = ''
        "master" runs the Slack bot, the state file and scheduling; "slave" only runs
        containers for a master (set settings.cluster.master).
      '';
    };

    settings = lib.mkOption {
      type = toml.type;
      default = { };
      description = ''
        The configuration file, as in examples/config.toml (master) or examples/slave.toml.
        Rendered to TOML; keys left out keep their defaults.
      '';
    };

    environmentFile = lib.mkOption {
      type = lib.types.nullOr lib.types.str;
      default = null;
      example = "/etc/quaybox/quaybox.env";
      description = ''
        File of KEY=value lines outside the Nix store: SLACK_APP_TOKEN and SLACK_BOT_TOKEN
        (master), CLUSTER_SECRET (clustered nodes) and the variables agent_env refers to.
      '';
    };

    metricsListen = lib.mkOption {
      type = lib.types.str;
      default = "";
      example = "127.0.0.1:9464";
      description = ''
        Address of the metrics and health endpoint (/metrics, /healthz, /readyz), written as
        settings.metrics.listen; empty: off. Bind it to loopback or a private address: it has
        no authentication. A non-loopback address is not opened in the firewall.
      '';
    };

    containerModules = lib.mkOption {
      type = lib.types.listOf lib.types.deferredModule;
      default = [ ];
      description = "Extra NixOS modules for the containers' system (tools, agent settings).";
    };

    containerSystem = lib.mkOption {
      type = lib.types.package;
      readOnly = true;
      default = containerSystem;
      defaultText = lib.literalMD "container.nix plus containerModules, built with this host's nixpkgs";
      description = "The containers' NixOS system build; settings.system defaults to it.";
    };
  };

  config = lib.mkIf cfg.enable {
    assertions = [
      {
        assertion = drivePaths != [ ];
        message = "services.quaybox.settings.drives needs at least one btrfs folder";
      }
      {
        assertion = cfg.mode == "master" || lib.hasPrefix "wss://" (cfg.settings.cluster.master or "");
        message = "services.quaybox: a slave needs settings.cluster.master = \"wss://...:7946\"";
      }
      {
        # Every container runs in a user namespace of its own with idmapped binds; quaybox
        # refuses to start containers without them.
        assertion = config.security.allowUserNamespaces
          && lib.versionAtLeast config.boot.kernelPackages.kernel.version "5.15";
        message = "services.quaybox: containers need user namespaces (security.allowUserNamespaces) and Linux 5.15 or newer";
      }
    ];

    services.quaybox.settings.system = lib.mkDefault "${cfg.containerSystem}";
    services.quaybox.settings.metrics.listen = lib.mkIf (cfg.metricsListen != "") cfg.metricsListen;

    # Host prerequisites: btrfs for the home folders (with quotas, which quaybox turns on),
    # systemd-nspawn and machined for the containers, and systemd-networkd for the containers'
    # veth links (DHCP on the host side, as systemd's own 80-container-ve.network).
    boot.supportedFilesystems = [ "btrfs" ];
    boot.enableContainers = lib.mkDefault true;
    systemd.network.enable = true;
    systemd.network.networks."80-container-ve" = {
      matchConfig = {
        Name = "ve-*";
        Driver = "veth";
      };
      networkConfig = {
        Address = "0.0.0.0/28";
        LinkLocalAddressing = "yes";
        DHCPServer = true;
        IPMasquerade = "both";
      };
    };
    networking.firewall.trustedInterfaces = [ "ve-+" ];

    environment.etc."quaybox/config.toml".source = configFile;

    systemd.services.quaybox = {
      description = "quaybox (${cfg.mode})";
      wantedBy = [ "multi-user.target" ];
      wants = [ "network-online.target" "systemd-machined.service" ];
      after = [ "network-online.target" "systemd-machined.service" "systemd-networkd.service" ];
      # quaybox runs systemd-run and btrfs by name.
      path = [ config.systemd.package pkgs.btrfs-progs ];
      restartTriggers = [ configFile ];
      startLimitIntervalSec = 600;
      startLimitBurst = 5;
      unitConfig.RequiresMountsFor = drivePaths;
      serviceConfig = {
        Type = "exec";
        ExecStart = "${lib.getExe cfg.package} -config /etc/quaybox/config.toml -mode ${cfg.mode}";
        EnvironmentFile = lib.mkIf (cfg.environmentFile != null) cfg.environmentFile;
        Restart = "on-failure";
        RestartSec = 5;
        RestartPreventExitStatus = 2;
        TimeoutStopSec = 30;
        # The same choices as deploy/quaybox.service, which explains what is left out and why.
        NoNewPrivileges = true;
        ProtectSystem = "full";
        ProtectKernelModules = true;
        ProtectKernelLogs = true;
        ProtectHostname = true;
        LockPersonality = true;
        RestrictRealtime = true;
        SystemCallArchitectures = "native";
      };
    };
  };
}
