# Shared by the bench/peers scripts that download 1 GiB from nginx on loopback (sourced, not
# run).
#   free_port                  prints a free TCP port on 127.0.0.1
#   gib_root DIR               makes DIR/root/1g.bin (1 GiB of random bytes) and DIR/logs
#   start_nginx DIR PORT [DIRECTIVES]
#                              serves DIR/root on 127.0.0.1:PORT with sendfile (DIRECTIVES:
#                              more lines for the server block), in the foreground of a
#                              background job whose PID goes to nginx_pid, and waits until it
#                              answers
free_port() {
  python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'
}
gib_root() {
  mkdir -p "$1/root" "$1/logs"
  chmod 755 "$1" "$1/root"
  head -c $((1 << 30)) /dev/urandom > "$1/root/1g.bin"
}
start_nginx() {
  local dir=$1 port=$2 extra=${3:-}
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $dir/body;
  server { listen 127.0.0.1:$port; root $dir/root; $extra } }
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    sleep 0.05
  done
}
