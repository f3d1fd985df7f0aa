#!/sbin/openrc-run
supervisor=supervise-daemon
name="Orvel客户端服务"
description="Orvel客户端系统服务，用于管理和监控Orvel客户端主程序"
command="/opt/orvel/lib/orvel-service_linux_amd64"
command_args=''
name=$(basename $(readlink -f $command))
supervise_daemon_args="--stdout /var/log/orvel-service.log --stderr /var/log/orvel-service.err"
