#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: Orvel客户端系统服务，用于管理和监控Orvel客户端主程序
# processname: /opt/orvel/lib/orvel-service_linux_amd64

### BEGIN INIT INFO
# Provides:          orvel-service
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: Orvel客户端服务
# Description:       Orvel客户端系统服务，用于管理和监控Orvel客户端主程序
### END INIT INFO

run_cmd() {
    exec "/opt/orvel/lib/orvel-service_linux_amd64" "-c" "/etc/orvel/my file.conf" "say \"hi\""
}

name="orvel-service"
pid_file="/var/run/$name.pid"
stdout_log="/var/log/$name.log"
stderr_log="/var/log/$name.err"

[ -e "/etc/sysconfig/$name" ] && . "/etc/sysconfig/$name"

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && kill -0 "$(get_pid)" > /dev/null 2>&1
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            cd "/opt/orvel"
            run_cmd >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
    ;;
    stop)
        if is_running; then
            echo "Stopping $name.."
            kill "$(get_pid)"
            i=0
            while [ $i -lt 10 ]; do
                if ! is_running; then
                    break
                fi
                sleep 1
                i=$((i + 1))
            done
            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            else
                echo "Stopped"
                if [ -f "$pid_file" ]; then
                    rm "$pid_file"
                fi
            fi
        else
            echo "Not running"
        fi
    ;;
    restart)
        $0 stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        $0 start
    ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
    ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
    ;;
esac
exit 0
