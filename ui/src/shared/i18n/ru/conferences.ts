// The recordings list, the player and (from conferencesView) the recording view.
import view from './conferencesView';

export default {
  ...view,
  untitled: 'Без названия',
  chip: {
    recording: 'Идёт запись',
    paused: 'Пауза',
    saving: 'Сохранение...',
  },
  list: {
    load_failed: 'Не удалось загрузить записи',
    retry: 'Повторить',
    empty: 'Ничего не найдено',
    empty_folder: 'В этой папке пока нет записей',
  },
  draft_state: {
    uploading: 'загрузка {{percent}}%',
    processing: 'отправлена, обрабатывается',
    done: 'обработана',
    suspect: 'целостность под вопросом',
    not_sent: 'не отправлена',
  },
  draft_error: {
    minutes_not_enough: 'Недостаточно минут',
    send_not_started: 'Не отправлено',
    upload_stalled: 'Загрузка зависла',
    upload_interrupted: 'Загрузка прервана',
    recording_missing: 'Файл записи не найден',
    max_file_duration_exceeded: 'Сервер отклонил запись: превышен лимит длительности (5 часов)',
    organization_subscription_required: 'В пространстве-назначении нет подписки — оформите её и повторите отправку.',
    seat_required:
      'У вас нет посадочного места в подписке пространства-назначения — попросите владельца выдать место и повторите отправку.',
    order_gone: 'Запись удалена на сервере',
    network: 'Нет связи с сервером — повторим, когда она вернётся',
    target_not_found: 'Пространство или папка назначения недоступны — проверьте их и отправьте снова',
    no_own_workspace: 'Не удалось определить ваше пространство для отправки — обновите список пространств и попробуйте снова',
    other: 'Ошибка',
  },
  draft: {
    title: 'Запись',
    recorded_at: 'Записано: {{date}}',
    failed: 'Ошибка',
  },
};
