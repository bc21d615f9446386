// Placeholder body of a page: shows that the page reaches the program through the channel.
import { useEffect, useState } from 'react';
import { waitForChannel, normalizeError } from './command';
import { appVersion } from './plugins';

type Status =
  | { state: 'connecting' }
  | { state: 'connected'; version: string }
  | { state: 'failed'; message: string };

export function Connected({ page }: { page: string }) {
  const [status, setStatus] = useState<Status>({ state: 'connecting' });

  useEffect(() => {
    let alive = true;
    waitForChannel()
      .then(() => appVersion())
      .then((version) => alive && setStatus({ state: 'connected', version }))
      .catch((failure) => alive && setStatus({ state: 'failed', message: normalizeError(failure).message }));
    return () => {
      alive = false;
    };
  }, []);

  return (
    <main className="mk-connected" data-page={page} data-state={status.state}>
      <h1>Mirekoda Recorder</h1>
      {status.state === 'connecting' && <p>Подключение…</p>}
      {status.state === 'connected' && (
        <p>
          Подключено, версия <span data-testid="version">{status.version}</span>
        </p>
      )}
      {status.state === 'failed' && (
        <p role="alert">Страница работает только в окне приложения: {status.message}</p>
      )}
    </main>
  );
}
