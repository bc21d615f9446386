// The frame of the main page: loading, notices, toasts, dialogs and the sidebar.
export default {
  product: 'Mirekoda Recorder',
  loading: 'Загрузка...',
  not_in_app: {
    title: 'Mirekoda Recorder',
    text: 'Эта страница работает только в окне приложения Mirekoda Recorder.',
  },
  close: 'Закрыть',
  view_failed: {
    title: 'Раздел не открылся',
    text: 'Мы записали ошибку в лог. Попробуйте открыть раздел ещё раз или перейти в другой.',
    retry: 'Попробовать снова',
  },
  update_quit_blocked: 'Идёт установка обновления — дождитесь завершения.',
  path_fallback: 'Папка {{previous}} недоступна. Используется {{current}}.',
  workspace_gone: 'Воркспейс «{{name}}» больше недоступен',
  no_subscription: 'В пространстве «{{org}}» нет подписки — запись и загрузка сюда недоступны.',
  ready: {
    ready: 'Расшифровка готова',
    failed: 'Запись не обработана',
    open: 'Открыть',
  },
  quit: {
    title: 'Выход из Mirekoda Recorder',
    recording:
      'Идёт запись. Остановить её и выйти?\n\nЗапись сохранится на этом компьютере — отправить её на обработку можно будет при следующем запуске.',
    uploading:
      'Запись ещё отправляется на сервер. Если выйти сейчас, отправка прервётся — продолжить её можно будет при следующем запуске.\n\nВыйти?',
    quit: 'Выйти',
    stay: 'Остаться',
  },
  nav: {
    all: 'Все записи',
    folders: 'Папки',
    device: 'Это устройство',
    local: 'Локальное',
    integrations: 'Интеграции',
    mcp: 'MCP и API',
    settings: 'Настройки',
    sign_out: 'Выйти',
    profile: 'Профиль',
    collapse: 'Свернуть панель',
    expand: 'Развернуть панель',
  },
  views: {
    list: 'Записи',
    recording: 'Запись',
    conference: 'Запись',
    draft: 'Локальная запись',
    billing: 'Тариф и оплата',
    workspace: 'Пространство',
    settings: 'Настройки',
    integrations: 'MCP и API',
    'release-notes': 'Что нового',
    upload: 'Загрузка файлов',
    soon: 'Этот раздел появится в следующей версии.',
  },
};
