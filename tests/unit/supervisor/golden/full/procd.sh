#!/bin/sh /etc/rc.common
USE_PROCD=1
# Start late, stop early
START=99
STOP=89

name="orvel-service"
pid_file="/var/run/${name}.pid"

start_service() {
    echo "Starting ${name}"
    procd_open_instance
    procd_set_param command "/opt/orvel/lib/orvel-service_linux_amd64" "-c" "/etc/orvel/my file.conf" "say \"hi\""
    # An instance that ends sooner than the threshold counts as crashed; after the retries
    # procd gives up.
    procd_set_param respawn ${respawn_threshold:-3600} ${respawn_timeout:-5} ${respawn_retry:-5}
    procd_set_param stdout 1
    procd_set_param stderr 1
    procd_set_param pidfile ${pid_file}
    procd_close_instance
    echo "${name} has been started"
}
